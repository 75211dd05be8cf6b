// The service log: one entry per event on standard error.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace servicelog {

/// Writes one entry: the local date and time as "YYYY/MM/DD HH:MM:SS ", the operands joined by
/// single blanks, and a line feed. Operands are written as they are, so a line feed inside one
/// makes the entry span several lines. Entries from concurrent threads never interleave.
void write(std::initializer_list<std::string_view> operands);

/// One entry written while it is made, for one too large to gather first (a request dump and its
/// body): the date and time at once, then each piece as it comes, in writes of bounded size, and
/// the line feed when it ends. Other entries wait until it has ended, so none interleave: nothing
/// else may be logged on its thread while it lives.
class Entry {
 public:
  Entry();
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  /// Adds text to the entry as it is (no blank between pieces).
  void add(std::string_view text);

 private:
  void flush();

  std::unique_lock<std::mutex> lock_;
  std::string pending_;
};

}  // namespace servicelog
