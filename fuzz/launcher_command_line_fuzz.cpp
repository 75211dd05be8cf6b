// The launcher's command line: any words (the input split at NUL bytes, as the system splits
// arguments). Reading them and settling the script directory must never fail, a settled script
// directory must be usable as a package directory and settle to itself again, and the words the
// interpreter is given must read back to the very same options and flags.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "launcher/command_line.hpp"
#include "launcher/run.hpp"
#include "launcher/script_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  CommandLine line = readCommandLine(words);
  auto settled = settleScriptDir(line.options);
  if (!settled) {
    FUZZ_CHECK(settled.error() == "script-dir cannot be the '/root' or empty directory" ||
               settled.error() == "last directory of script-dir cannot contain '.'");
    return 0;
  }
  const std::string& dir = line.options.at(std::string(kScriptDirOption));
  FUZZ_CHECK(!dir.empty() && !dir.ends_with('/'));
  FUZZ_CHECK(packageName(dir).find('.') == std::string_view::npos);
  auto again = line.options;
  FUZZ_CHECK(settleScriptDir(again) && again == line.options);

  // python3 takes "-m" and the package name; the interpreter reads the rest.
  std::vector<std::string> args = interpreterArgs(line);
  FUZZ_CHECK(args.size() >= 2 && args[0] == "-m" && args[1] == packageName(dir));
  CommandLine passed = readCommandLine({args.begin() + 2, args.end()});
  FUZZ_CHECK(passed.options == line.options);
  FUZZ_CHECK(passed.flags == line.flags);
  return 0;
}
