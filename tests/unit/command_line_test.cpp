/*
 * Runs readCommandLine over a table of word lists and compares the two containers it fills:
 * options for words of the form --name=value, and flags for words that start with -- and hold no
 * =. Each row becomes a test of its own. The containers are compared whole, so a surplus entry
 * fails a row just as a missing one does.
 */
#include "launcher/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using launcher::CommandLine;
using launcher::readCommandLine;

struct Case {
  const char* what;
  std::vector<std::string> words;  // word 0 included
  std::unordered_map<std::string, std::string> options;
  std::unordered_set<std::string> flags;
};

// gtest finds this operator through the argument's namespace and prints the row's description with
// a failing test, not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.what; }

class ReadCommandLine : public testing::TestWithParam<Case> {};

TEST_P(ReadCommandLine, FillsOptionsAndFlags) {
  const CommandLine line = readCommandLine(GetParam().words);
  EXPECT_EQ(line.options, GetParam().options);
  EXPECT_EQ(line.flags, GetParam().flags);
}

using std::string_literals::operator""s;

// The name ends at the first =, so --rc=a=b=c gives the name rc and the value a=b=c, and --=x
// gives an empty name. A value is never taken from the following word: --task t.json sets the flag
// task, and t.json is dropped because it lacks the leading dashes.
INSTANTIATE_TEST_SUITE_P(
    Words, ReadCommandLine,
    testing::Values(
        Case{"program name only", {"plorn.sollet.exe"}, {}, {}},
        Case{"the four words of the service",
             {"plorn.sollet.exe", "--rpc-server=127.0.0.1", "--task=t.json", "--script-dir=/tmp/s",
              "--rc={\"args\":{}}"},
             {{"rpc-server", "127.0.0.1"},
              {"task", "t.json"},
              {"script-dir", "/tmp/s"},
              {"rc", "{\"args\":{}}"}},
             {}},
        Case{"later = belong to the value", {"x", "--rc=a=b=c"}, {{"rc", "a=b=c"}}, {}},
        Case{"empty name", {"x", "--=x"}, {{"", "x"}}, {}},
        Case{"empty value", {"x", "--script-dir="}, {{"script-dir", ""}}, {}},
        Case{"the word -- is the empty flag", {"x", "--"}, {}, {""}},
        Case{"short and single-dash words are ignored", {"x", "-h", "x", "-", "", "-x=1"}, {}, {}},
        Case{"help is a flag", {"x", "--help"}, {}, {"help"}},
        Case{"a repeated flag is kept once", {"x", "--verbose", "--verbose"}, {}, {"verbose"}},
        Case{"the last value wins",
             {"x", "--script-dir=a", "--script-dir=b"},
             {{"script-dir", "b"}},
             {}},
        Case{"--script-dir without = is a flag", {"x", "--script-dir"}, {}, {"script-dir"}},
        Case{"option and flag of one name are independent",
             {"x", "--a=1", "--a"},
             {{"a", "1"}},
             {"a"}},
        Case{"no separate-value form", {"x", "--task", "t.json"}, {}, {"task"}},
        Case{"word 0 is examined too", {"--task=t.json"}, {{"task", "t.json"}}, {}},
        Case{"names keep their case",
             {"x", "--Task=1", "--task=2"},
             {{"Task", "1"}, {"task", "2"}},
             {}},
        Case{"values keep every byte",
             {"x", "--rc= a \"b\" 'c' \\d $e;\nf\t\x01"s, "--n\xc3\xa9=\xff"s},
             {{"rc", " a \"b\" 'c' \\d $e;\nf\t\x01"s}, {"n\xc3\xa9", "\xff"}},
             {}}));

}  // namespace
