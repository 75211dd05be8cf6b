#include "visible/visible_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::string_view shown;  ///< By escaped.
  /// By escapedKeepingLines, where it differs.
  std::optional<std::string_view> shownKeepingLines = std::nullopt;
};

class VisibleText : public testing::TestWithParam<Case> {};

TEST_P(VisibleText, ShowsControlsAndOnlyThem) {
  EXPECT_EQ(visible::escaped(GetParam().text), GetParam().shown);
  EXPECT_EQ(visible::escapedKeepingLines(GetParam().text),
            GetParam().shownKeepingLines.value_or(GetParam().shown));
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, VisibleText,
    testing::Values(
        // Ordinary text, a log line of the interpreter among it, passes byte for byte.
        Case{"printable_ascii_tab_and_backslash", "a\tb \\x1b C:\\tmp ~", "a\tb \\x1b C:\\tmp ~"},
        Case{"non_ascii_letters", "INFO:root:sollet.Block 执行 é ☃ 😀 \u200f",
             "INFO:root:sollet.Block 执行 é ☃ 😀 \u200f"},
        Case{"empty", "", ""}, Case{"csi_clear_screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        Case{"osc_52_clipboard_write", "\x1b]52;c;ZWNobyBoaQ==\x07",
             "\\x1b]52;c;ZWNobyBoaQ==\\x07"},
        Case{"osc_8_link", "\x1b]8;;http://x/\x1b\\go\x1b]8;;\x1b\\",
             "\\x1b]8;;http://x/\\x1b\\go\\x1b]8;;\\x1b\\"},
        Case{"c1_csi_and_nel", "a\u009b2Jb\u0085", "a\\u009b2Jb\\u0085"},
        // Only a line feed, or a carriage return just before one, is kept as a line end.
        Case{"fake_line_after_cr_lf", "x\r\ntask 1 completed\rtask 2\n",
             "x\\r\\ntask 1 completed\\rtask 2\\n", "x\r\ntask 1 completed\\rtask 2\n"},
        Case{"nul_bell_del", "a\0b\x07\x7f"sv, "a\\x00b\\x07\\x7f"},
        Case{"bidi_override_and_isolates", "a\u202eb\u202a\u2066c\u2069\u2067\u2068",
             "a\\u202eb\\u202a\\u2066c\\u2069\\u2067\\u2068"},
        // Just outside the bidi ranges: ordinary characters.
        Case{"beside_bidi_ranges", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
        // A raw C1 byte, a truncated sequence, an overlong one and a surrogate are not UTF-8.
        Case{"bytes_not_utf8", "\x9b\xe6\x89 \xc0\xaf \xed\xa0\x80 \xff",
             "\\x9b\\xe6\\x89 \\xc0\\xaf \\xed\\xa0\\x80 \\xff"}),
    [](const auto& test) { return std::string(test.param.name); });

// A text of several slices (of 64 KiB each) with a CR LF pair, a four-byte and a three-byte
// character and an ESC across their boundaries: shown in slices as it is whole.
TEST(VisibleTextInSlices, ShowsALargeTextAsWhole) {
  constexpr std::size_t kSlice = 64 * 1024;
  std::string text(4 * kSlice + 100, 'a');
  auto place = [&](std::size_t at, std::string_view piece) {
    text.replace(at, piece.size(), piece);
  };
  place(kSlice - 1, "\r\n");
  place(2 * kSlice - 2, "😀");
  place(3 * kSlice - 1, "€\x1b");
  place(4 * kSlice - 1, "\r\xff");
  std::string shown;
  std::size_t pieces = 0;
  visible::escapeKeepingLinesInSlices(text, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 4 * kSlice);
    shown += piece;
    ++pieces;
  });
  EXPECT_EQ(shown, visible::escapedKeepingLines(text));
  EXPECT_EQ(pieces, 5u);
}

TEST(VisibleTextInSlices, BytesThatContinueNoCharacterAreCutAnywhere) {
  std::string text(200 * 1024, '\x80');
  std::string shown;
  visible::escapeKeepingLinesInSlices(text, [&](std::string_view piece) { shown += piece; });
  EXPECT_EQ(shown, visible::escapedKeepingLines(text));
}

}  // namespace
