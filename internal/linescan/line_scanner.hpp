// Splitting a child's output stream into lines.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace linescan {

/// Reads lines from a descriptor. A line ends at a line feed; a carriage return right before the
/// line feed is dropped; a last line without a line feed is still delivered at end of stream.
/// A line may hold at most kMaxLine bytes before its line feed (with the line feed it fits in
/// 64 KiB). A longer line is skipped to its line feed and reported as too long, and reading goes
/// on after it, so the writer never stalls on a full pipe.
class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 65535;

  /// What next() found.
  enum class Found { kLine, kTooLong, kEnd };

  /// fd stays owned by the caller.
  explicit LineScanner(int fd);

  /// The next line in line (valid until the next call), a too-long line, or the end of the stream
  /// (end of file or a read error).
  Found next(std::string_view& line);

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  ///< First byte not yet delivered.
  std::size_t end_ = 0;    ///< End of the bytes read.
  bool skipping_ = false;  ///< Inside a too-long line, discarding up to its line feed.
  bool ended_ = false;     ///< The stream has ended; only buffered bytes remain.
};

}  // namespace linescan
