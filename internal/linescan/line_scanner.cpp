/*
 * Cuts a descriptor's bytes into lines within one fixed buffer, handing out views instead of
 * copies. Each pass looks for a buffered line feed, then settles an overlong or final line, and
 * only then reads more.
 */
#include "linescan/line_scanner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linescan {
namespace {

std::string_view withoutCarriageReturn(const char* begin, std::size_t length) {
  if (length > 0 && begin[length - 1] == '\r') --length;
  return {begin, length};
}

}  // namespace

LineScanner::LineScanner(int fd) : fd_(fd), buffer_(kMaxLine + 1) {}

LineScanner::Found LineScanner::next(std::string_view& line) {
  for (;;) {
    char* begin = buffer_.data() + start_;
    std::size_t pending = end_ - start_;
    if (auto* feed = static_cast<char*>(std::memchr(begin, '\n', pending))) {
      start_ += static_cast<std::size_t>(feed - begin) + 1;
      if (skipping_) {
        skipping_ = false;
        return Found::kTooLong;
      }
      line = withoutCarriageReturn(begin, static_cast<std::size_t>(feed - begin));
      return Found::kLine;
    }
    // No line feed in what is buffered. A full buffer holds a line that is too long.
    if (skipping_ || pending == buffer_.size()) {
      // 65536 bytes without a line feed get here; 65535 plus the feed were delivered above.
      skipping_ = true;
      start_ = end_ = pending = 0;
    }
    if (ended_) {
      if (skipping_) {
        skipping_ = false;
        return Found::kTooLong;
      }
      if (pending == 0) return Found::kEnd;
      // Leaves nothing pending, so the next call returns kEnd.
      start_ = end_;
      line = withoutCarriageReturn(begin, pending);
      return Found::kLine;
    }
    // Without this move, a tail touching the buffer's end would make read() ask for zero bytes,
    // and its 0 would pass for end of stream.
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, pending);
      start_ = 0;
      end_ = pending;
    }
    ssize_t count;
    do {
      count = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
      ended_ = true;
    } else {
      end_ += static_cast<std::size_t>(count);
    }
  }
}

}  // namespace linescan
