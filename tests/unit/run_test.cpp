/*
 * Checks the argument words launcher::interpreterArgs builds from a parsed command line. The words
 * begin with -m and the last component of script-dir, then come options as --name=value, then
 * flags as --name. expectArgs serves the cases with several options, where order within a group is
 * left open.
 */
#include "launcher/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using launcher::CommandLine;
using launcher::interpreterArgs;
using testing::ElementsAre;
using testing::UnorderedElementsAreArray;

/// Checks the fixed head, then the option words and the flag words, each group in any order but
/// every option word before every flag word.
void expectArgs(const CommandLine& line, const std::vector<std::string>& head,
                const std::vector<std::string>& optionWords,
                const std::vector<std::string>& flagWords) {
  const std::vector<std::string> args = interpreterArgs(line);
  // Must stop here on a mismatch, since the iterators below are offset by the expected sizes and
  // could pass the end.
  ASSERT_EQ(args.size(), head.size() + optionWords.size() + flagWords.size());
  const auto options = args.begin() + static_cast<std::ptrdiff_t>(head.size());
  const auto flags = options + static_cast<std::ptrdiff_t>(optionWords.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), options), head);
  EXPECT_THAT(std::vector<std::string>(options, flags), UnorderedElementsAreArray(optionWords));
  EXPECT_THAT(std::vector<std::string>(flags, args.end()), UnorderedElementsAreArray(flagWords));
}

TEST(InterpreterArgs, DefaultScriptDir) {
  EXPECT_THAT(interpreterArgs({{{"script-dir", "bin/scripts"}}, {}}),
              ElementsAre("-m", "scripts", "--script-dir=bin/scripts"));
}

// The name task is both an option and a flag here, and both words must appear: 2 + 3 + 2 = 7 in
// total.
TEST(InterpreterArgs, OptionsThenFlags) {
  expectArgs({{{"task", "t.json"}, {"rc", "{\"args\": {}}"}, {"script-dir", "/srv/run/pkg"}},
              {"x", "task"}},
             {"-m", "pkg"}, {"--task=t.json", "--rc={\"args\": {}}", "--script-dir=/srv/run/pkg"},
             {"--x", "--task"});
}

// Empty parts are not dropped: an empty value keeps its equals sign, and an empty flag still
// yields --.
TEST(InterpreterArgs, EmptyNamesAndValues) {
  expectArgs({{{"", "x"}, {"rpc-server", ""}, {"script-dir", "/root"}}, {""}}, {"-m", "root"},
             {"--=x", "--rpc-server=", "--script-dir=/root"}, {"--"});
}

TEST(InterpreterArgs, ValueIsOneWordByteForByte) {
  const std::string rc = "{\"args\": {\"s\": \"a b 'c' \\\\ $x; `y`\\n\"}}\n";
  EXPECT_THAT(interpreterArgs({{{"rc", rc}, {"script-dir", "scripts"}}, {}}),
              testing::Contains("--rc=" + rc));
}

}  // namespace
