#include "visible/visible_text.hpp"

#include <algorithm>

#include "jsontext/utf8.hpp"

namespace visible {
namespace {

/// The most text escapeKeepingLinesInSlices makes visible at once.
constexpr std::size_t kSliceBytes = 64 * 1024;

/// Appends a backslash, kind and value as that many lower-case hexadecimal digits: \x1b, \u009b.
void appendHex(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

std::string escape(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = jsontext::utf8SequenceLength(text, pos);
    if (length == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[pos]), 2);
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
      appendHex(out, 'x', static_cast<unsigned>(c), 2);
    } else {
      appendHex(out, 'u', static_cast<unsigned>(c), 4);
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

void escapeKeepingLinesInSlices(std::string_view text,
                                const std::function<void(std::string_view)>& write) {
  while (!text.empty()) {
    // A slice ends before a byte that starts a character (not a continuation byte) and not
    // between a carriage return and its line feed, so that it is shown as the whole text is.
    std::size_t end = std::min(text.size(), kSliceBytes);
    if (end < text.size()) {
      auto continues = [&](std::size_t pos) {
        return (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80;
      };
      // A character is at most four bytes: further back, no character holds the byte at end.
      std::size_t start = end;
      for (int back = 0; back < 3 && start > 1 && continues(start); ++back) --start;
      if (!continues(start)) end = start;
      if (end > 1 && text[end - 1] == '\r' && text[end] == '\n') --end;
    }
    write(escape(text.substr(0, end), true));
    text.remove_prefix(end);
  }
}

}  // namespace visible
