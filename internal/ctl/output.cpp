/*
 * Each line is built whole, line feed included, and written in one call by its length, not up to
 * the first NUL.
 */
#include "ctl/output.hpp"

#include <string>

#include "jsontext/writer.hpp"
#include "visible/visible_text.hpp"

namespace ctl {

void printLine(std::string_view text, std::FILE* to) {
  std::string line = visible::escaped(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
}

void printJson(const nlohmann::json& value) {
  std::string line = jsontext::toJson(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace ctl
