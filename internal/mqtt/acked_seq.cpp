/*
 * Keeps one decimal seq in a file: reading takes a bounded number of bytes and parses them
 * strictly, while writing fills a sibling temporary and renames it over the target. A missing file
 * reads as an empty optional, not as a failure.
 */
#include "mqtt/acked_seq.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "filewrite/file_write.hpp"

namespace mqtt {
namespace {

/// The most an acknowledged-seq file holds: the digits of the largest seq and a line feed.
constexpr std::size_t kMaxAckedBytes = std::numeric_limits<std::uint64_t>::digits10 + 2;

}  // namespace

std::optional<std::uint64_t> parseSeq(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12x" leaves end short of the text's end; a value
  // beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

result::Result<std::optional<std::uint64_t>> readAckedSeq(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::uint64_t>();
  if (fd < 0) return result::fail("open " + file.string() + ": " + std::strerror(errno));
  // One byte more than a seq takes, to tell a file that holds more.
  char text[kMaxAckedBytes + 1];
  std::size_t size = 0;
  int readErrno = 0;
  // One read may return less than asked, so this goes on to end of file or 22 bytes, one more than
  // 20 digits and a line feed.
  while (size < sizeof text) {
    ssize_t count = ::read(fd, text + size, sizeof text - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) readErrno = errno;
    if (count <= 0) break;
    size += static_cast<std::size_t>(count);
  }
  ::close(fd);
  // Tested through the saved copy, since close() may change errno.
  if (readErrno != 0) {
    return result::fail("read " + file.string() + ": " + std::strerror(readErrno));
  }
  if (size > kMaxAckedBytes) return result::fail(file.string() + ": not a seq (too long)");
  std::string_view seq(text, size);
  // Drops a single line feed; a second one makes parseSeq fail.
  if (seq.ends_with('\n')) seq.remove_suffix(1);
  auto value = parseSeq(seq);
  if (!value) return result::fail(file.string() + ": not a seq");
  return std::optional<std::uint64_t>(*value);
}

result::Result<void> writeAckedSeq(const std::filesystem::path& file, std::uint64_t seq) {
  std::filesystem::path temp = file;
  temp += ".new";
  std::string text = std::to_string(seq) + '\n';
  // O_TRUNC clears a temporary left by a killed run; O_NOFOLLOW fails on a symbolic link there.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return result::fail("open " + temp.string() + ": " + std::strerror(errno));
  if (auto written = filewrite::writeAndClose(fd, text, temp.string()); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int renameErrno = errno;
    ::unlink(temp.c_str());
    return result::fail("rename " + temp.string() + ": " + std::strerror(renameErrno));
  }
  return {};
}

}  // namespace mqtt
