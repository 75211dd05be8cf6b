#include "servicelog/servicelog.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace servicelog {
namespace {

std::mutex writing;

/// How much of an Entry is gathered before it is written.
constexpr std::size_t kEntryWriteBytes = 64 * 1024;

/// The entry's start: the local date and time as "YYYY/MM/DD HH:MM:SS ", made on the stack (the
/// service log copies every line a task writes to standard error).
struct Prefix {
  Prefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    int written =
        std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    length = written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  std::string_view view() const { return {text, length}; }

  char text[32];
  std::size_t length;
};

/// Writes every byte of pieces to fd, going on after short writes and interruptions.
void writeAll(int fd, std::vector<iovec>& pieces) {
  std::size_t next = 0;
  while (next < pieces.size()) {
    int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    ssize_t written = ::writev(fd, &pieces[next], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    auto left = static_cast<std::size_t>(written);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
}

}  // namespace

void write(std::initializer_list<std::string_view> operands) {
  Prefix start;
  // Gather the entry's pieces and write them in one go: no copy of a large operand is made.
  static char blank[] = " ", newline[] = "\n";
  std::vector<iovec> pieces;
  pieces.reserve(2 * operands.size() + 1);
  pieces.push_back({start.text, start.length});
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) pieces.push_back({blank, 1});
    first = false;
    pieces.push_back({const_cast<char*>(operand.data()), operand.size()});
  }
  pieces.push_back({newline, 1});

  std::lock_guard lock(writing);
  writeAll(STDERR_FILENO, pieces);
}

Entry::Entry() : pending_(Prefix().view()) { lock_ = std::unique_lock(writing); }

Entry::~Entry() {
  pending_ += '\n';
  flush();
}

void Entry::add(std::string_view text) {
  if (pending_.size() + text.size() > kEntryWriteBytes) flush();
  if (text.size() < kEntryWriteBytes) {
    pending_ += text;
    return;
  }
  std::vector<iovec> pieces{{const_cast<char*>(text.data()), text.size()}};
  writeAll(STDERR_FILENO, pieces);
}

void Entry::flush() {
  std::vector<iovec> pieces{{pending_.data(), pending_.size()}};
  writeAll(STDERR_FILENO, pieces);
  pending_.clear();
}

}  // namespace servicelog
