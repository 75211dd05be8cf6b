/*
 * Checks how a scanner splits the bytes of a file descriptor into lines. Each test puts data into
 * an in-memory file or a pipe, and scanAll calls next until the end, turning every result into a
 * string so that a whole stream compares as one list. The cases centre on line endings, the limit
 * of 65535 bytes, and lines that arrive in several reads.
 */
#include "linescan/line_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using linescan::LineScanner;

// No test's data contains this text, so it cannot be mistaken for a real line.
constexpr const char* kTooLong = "<too long>";

/// Everything the scanner makes of a stream, too-long lines shown as kTooLong.
std::vector<std::string> scanAll(int fd) {
  LineScanner scanner(fd);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    auto found = scanner.next(line);
    if (found == LineScanner::Found::kEnd) return lines;
    // The text is copied out of the view before the next call to next sets it again.
    lines.emplace_back(found == LineScanner::Found::kTooLong ? kTooLong : std::string(line));
  }
}

/// Scans data from an in-memory file, which hands it over in reads as large as the buffer allows.
std::vector<std::string> scan(const std::string& data) {
  int fd = memfd_create("lines", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Writing left the offset at the end, where the scanner would find nothing to read.
  lseek(fd, 0, SEEK_SET);
  auto lines = scanAll(fd);
  close(fd);
  return lines;
}

std::string xs(std::size_t n) { return std::string(n, 'x'); }

struct Case {
  const char* name;
  std::string data;
  std::vector<std::string> lines;
};

class LineScannerCases : public testing::TestWithParam<Case> {};

TEST_P(LineScannerCases, SplitsLines) { EXPECT_EQ(scan(GetParam().data), GetParam().lines); }

// One carriage return is dropped before a feed or at the end of the stream, so "\r\r\n" leaves
// one. It still counts toward the limit: 65535 bytes and a carriage return are too long.
INSTANTIATE_TEST_SUITE_P(
    Streams, LineScannerCases,
    testing::Values(Case{"empty", "", {}}, Case{"plain", "a\nb\n", {"a", "b"}},
                    Case{"last_line_without_feed", "a\nb", {"a", "b"}},
                    Case{"empty_lines", "\n\n", {"", ""}},
                    Case{"carriage_return_before_feed_dropped", "a\r\nb\r", {"a", "b"}},
                    Case{"inner_carriage_return_kept", "a\rb\n\r\r\n", {"a\rb", "\r"}},
                    Case{"longest_line", xs(65535) + "\ny\n", {xs(65535), "y"}},
                    Case{"one_byte_too_long_skipped", xs(65536) + "\ny\n", {kTooLong, "y"}},
                    Case{"carriage_return_counts", xs(65535) + "\r\ny\n", {kTooLong, "y"}},
                    Case{"longest_last_line", xs(65535), {xs(65535)}},
                    Case{"too_long_last_line", xs(65536), {kTooLong}},
                    Case{"far_too_long", "a\n" + xs(300000) + "\nz", {"a", kTooLong, "z"}},
                    Case{
                        "two_too_long", xs(70000) + "\n" + xs(70000) + "\n", {kTooLong, kTooLong}}),
    [](const auto& test) { return std::string(test.param.name); });

// The lines make 208,890 bytes, more than three times the longest line allowed.
TEST(LineScanner, DeliversEveryLineAcrossBufferRefills) {
  std::string data;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back("line " + std::to_string(i));
    data += expected.back() + "\n";
  }
  EXPECT_EQ(scan(data), expected);
}

TEST(LineScanner, JoinsALineWrittenInPieces) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    // The carriage return and its feed come in separate writes, so whether to drop it may only be
    // known at the next read.
    for (const char* piece : {"ab", "c\nd", "e", "\r", "\n", "f"}) {
      EXPECT_GT(write(fd, piece, std::char_traits<char>::length(piece)), 0);
      // The pause lets the reader take each piece alone; the expected lines are the same if pieces
      // run together.
      usleep(2000);
    }
    // Only closing the write end gives the reader its end of stream, which also completes the f.
    close(fd);
  });
  EXPECT_EQ(scanAll(fds[0]), (std::vector<std::string>{"abc", "de", "f"}));
  writer.join();
  close(fds[0]);
}

}  // namespace
