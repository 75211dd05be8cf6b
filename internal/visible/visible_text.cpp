#include "visible/visible_text.hpp"

#include <cstdio>

#include "jsontext/utf8.hpp"

namespace visible {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

std::string escape(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = jsontext::utf8SequenceLength(text, pos);
    if (length == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    char32_t c = codePointAt(text, pos, length);
    bool lineEnd = keepLines && (c == '\n' || (c == '\r' && text.substr(pos + 1, 1) == "\n"));
    if (lineEnd || c == '\t' || (!isControl(c) && !isBidiControl(c))) {
      out.append(text, pos, length);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(c));
    } else {
      appendHex(out, "\\u%04x", static_cast<unsigned>(c));
    }
    pos += length;
  }
  return out;
}

}  // namespace

char32_t codePointAt(std::string_view text, std::size_t pos, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3f);
  return c;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool isBidiControl(char32_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string escaped(std::string_view text) { return escape(text, false); }

std::string escapedKeepingLines(std::string_view text) { return escape(text, true); }

}  // namespace visible
