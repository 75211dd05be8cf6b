/*
 * Formats bytes as array initialiser text and writes a finished text to its file through a
 * temporary one beside it.
 */
#include "buildpack/source_writer.hpp"

#include <errno.h>
#include <string.h>

#include <cstdio>

namespace buildpack {

std::string arrayElements(std::string_view data, Element element, std::size_t perLine) {
  std::string out;
  // The longest pieces, "\n-128," and "\n0xff,", take six characters and the terminating null, so
  // eight bytes hold either.
  char byte[8];
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char* lineStart = i % perLine == 0 ? "\n" : "";
    if (element == Element::kChar) {
      // Byte 0xe2 is written as -30.
      std::snprintf(byte, sizeof byte, "%s%d,", lineStart, static_cast<signed char>(data[i]));
    } else {
      std::snprintf(byte, sizeof byte, "%s0x%02x,", lineStart, static_cast<unsigned char>(data[i]));
    }
    out += byte;
  }
  return out;
}

result::Result<void> writeReplacing(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return result::fail("open " + temp + ": " + strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a short write; it also
  // reports errors that show only when buffered data is flushed.
  if (std::fclose(f) != 0 || !written) {
    return result::fail("write " + temp + ": " + strerror(errno));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    return result::fail("rename " + temp + " to " + path + ": " + strerror(errno));
  }
  return {};
}

}  // namespace buildpack
