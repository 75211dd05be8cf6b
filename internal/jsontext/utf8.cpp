/*
 * Steps through text one UTF-8 sequence at a time. utf8SequenceLength judges the bytes at a
 * position, and the other two functions advance by its result: a 0 ends validation, while the
 * repair writes a replacement and goes on.
 */
#include "jsontext/utf8.hpp"

namespace jsontext {
namespace {

bool inRange(std::string_view text, std::size_t pos, unsigned char low, unsigned char high) {
  if (pos >= text.size()) return false;
  auto c = static_cast<unsigned char>(text[pos]);
  return c >= low && c <= high;
}

}  // namespace

// pos must be below text.size(), since the lead byte is read unchecked.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  // The second byte's range depends on the lead byte; it rules out overlong forms, surrogates and
  // values above U+10FFFF. Later bytes are plain continuation bytes.
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 9F BF would spell U+07FF, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be the surrogate U+D800.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (!inRange(text, pos + 1, low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(text, pos + i, 0x80, 0xBF)) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = utf8SequenceLength(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = utf8SequenceLength(text, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so what follows is judged afresh: E2 82 41 becomes two replacements
      // and an intact "A".
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

}  // namespace jsontext
