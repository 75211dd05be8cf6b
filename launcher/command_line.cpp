/*
 * Sorts the launcher's words into options and flags by the first "=" after the dashes: "--a=b=c"
 * is option "a" with value "b=c".
 */
#include "launcher/command_line.hpp"

namespace launcher {

CommandLine readCommandLine(const std::vector<std::string>& words) {
  CommandLine line;
  for (const std::string& word : words) {
    if (!word.starts_with("--")) continue;
    const std::string::size_type eq = word.find('=', 2);
    if (eq == std::string::npos) {
      line.flags.insert(word.substr(2));
    } else {
      line.options.insert_or_assign(word.substr(2, eq - 2), word.substr(eq + 1));
    }
  }
  return line;
}

}  // namespace launcher
