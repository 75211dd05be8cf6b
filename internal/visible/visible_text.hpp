// Text that others wrote, made safe to show on a terminal: its control characters made visible.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace visible {

/// text with every character that would steer a terminal or reorder what it shows written out as
/// an escape: line feed and carriage return as \n and \r, the other C0 controls and DEL as \xNN
/// (ESC as \x1b), the C1 controls and the bidirectional embeddings, overrides and isolates
/// (U+202A to U+202E, U+2066 to U+2069) as \uNNNN, and each byte that is not part of well-formed
/// UTF-8 as \xNN. Tab, printable ASCII and every other character (non-ASCII letters among them)
/// pass unchanged, backslashes too: ordinary text comes out byte for byte as it went in.
std::string escaped(std::string_view text);

/// The same, but line feeds (and a carriage return just before one) pass unchanged: for text that
/// is several lines by nature, like a request's body.
std::string escapedKeepingLines(std::string_view text);

/// Hands the text escapedKeepingLines gives to write a piece at a time (each from at most 64 KiB
/// of text): for a text too large to hold a second time in its shown form, which may be four
/// times as long.
void escapeKeepingLinesInSlices(std::string_view text,
                                const std::function<void(std::string_view)>& write);

/// The code point of the well-formed UTF-8 sequence of length bytes at text[pos] (a length that
/// jsontext::utf8SequenceLength gave).
char32_t codePointAt(std::string_view text, std::size_t pos, std::size_t length);

/// Whether c is a control character: C0, DEL or C1.
bool isControl(char32_t c);

/// Whether c is a bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to
/// U+2069), which reorders the text around it when shown.
bool isBidiControl(char32_t c);

}  // namespace visible
