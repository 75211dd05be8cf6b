// UTF-8 validation shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jsontext {

/// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the byte there
/// starts none (a stray continuation byte, a truncated or overlong sequence, a surrogate, or a
/// code point above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

/// Whether text is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

/// text with every byte that is not part of a well-formed sequence replaced by U+FFFD, so that a
/// client's stray Latin-1 byte costs one character rather than the whole document.
std::string toValidUtf8(std::string_view text);

}  // namespace jsontext
