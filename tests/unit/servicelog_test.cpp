/*
 * Checks the form of servicelog's entries and that entries from several threads stay whole.
 * CapturedStderr points standard error at a file in memory for the length of a test. The test
 * writes through servicelog::write or servicelog::Entry, then cuts the captured text back into
 * entries by their prefix and newline.
 */
#include "servicelog/servicelog.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Captures what the log writes to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(memfd_create("log", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
    dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    // Standard error must be back in place before saved_ is closed, or later output of the test
    // program would be lost.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  std::string text() const {
    std::string out;
    char buffer[65536];
    ssize_t n;
    off_t offset = 0;
    // pread leaves the file offset alone. Standard error is a duplicate of file_ and shares its
    // offset, so a plain read would start at the end of what was logged and move the place of the
    // next write.
    while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int file_, saved_;
};

// The result is 20 characters long: 10 for the date, 8 for the time and a blank after each. Both
// tests skip that many to reach an entry's text.
std::string localPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

TEST(ServiceLog, PrefixesLocalDateAndTimeAndJoinsOperandsWithBlanks) {
  CapturedStderr captured;
  std::time_t before = std::time(nullptr);
  servicelog::write({"dorvane log_http_request ", "two\nlines"});
  servicelog::write({"one"});
  servicelog::write({});
  std::time_t after = std::time(nullptr);

  // Each entry starts with the date and time of the moment it was written.
  std::string text = captured.text();
  std::size_t at = 0;
  // The first operand ends in a blank of its own, so with the joining one two blanks stand before
  // "two". An entry without operands is the prefix and a newline.
  for (std::string_view rest : {"dorvane log_http_request  two\nlines\n", "one\n", "\n"}) {
    std::string prefix = text.substr(at, 20);
    // The second may turn between the two clock readings, so either one's prefix will do.
    EXPECT_TRUE(prefix == localPrefix(before) || prefix == localPrefix(after)) << prefix;
    EXPECT_EQ(text.substr(at + 20, rest.size()), rest);
    at += 20 + rest.size();
  }
  EXPECT_EQ(at, text.size());
}

TEST(ServiceLog, EntriesFromConcurrentThreadsNeverInterleaveWhetherWrittenWholeOrInPieces) {
  CapturedStderr captured;
  constexpr int kThreads = 8, kEntries = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string big(100000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        if (t % 2 == 0) {
          servicelog::write({big, big});
          continue;
        }
        // The same entry made piece by piece: small pieces, and one larger than it gathers.
        servicelog::Entry entry;
        // No call ends the entry: it goes out of scope with each pass of the loop, and the count
        // below needs its line complete by then.
        for (std::size_t at = 0; at < big.size(); at += 1000) entry.add({big.data() + at, 1000});
        entry.add(" ");
        entry.add(big);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::string text = captured.text();
  std::size_t start = 0, entries = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start + 20, end - start - 20);
    // Two operands of 100000 bytes and one blank, which write puts in by itself and the piecewise
    // entry adds by hand.
    ASSERT_EQ(line.size(), 200001u);
    char c = line[0];
    EXPECT_EQ(line, std::string(100000, c) + " " + std::string(100000, c));
    ++entries;
    start = end + 1;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(kThreads * kEntries));
}

}  // namespace
