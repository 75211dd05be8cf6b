// Asking the launcher about tasks instead of running one: the check of a task, and the block
// catalogue. Each run unpacks the interpreter into a throwaway directory of its own, so that it
// never touches the script directory of a running task, and has no task lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace sollet {

/// The longest a check or describe run may take; it is killed after that.
inline constexpr std::chrono::seconds kModeTimeLimit{60};
/// The most a check or describe run may print.
inline constexpr std::size_t kMaxModeOutput = 64u << 20;

/// What a check said of a task: its report (one JSON object) and whether the task is valid.
struct CheckReport {
  bool valid = false;
  std::string json;
};

/// Checks the task document text with `plorn.sollet.exe --check`. Fails when the launcher cannot
/// be found or run, or ends without a report.
result::Result<CheckReport> checkDocument(std::string_view text);

/// Checks the task file at path the same way.
result::Result<CheckReport> checkTaskFile(const std::string& path);

/// The block catalogue as `plorn.sollet.exe --describe` prints it (one JSON object), kept for as
/// long as the launcher on PATH is the same file, unchanged.
class BlockCatalogue {
 public:
  result::Result<std::string> get();

 private:
  std::mutex mutex_;
  /// The launcher the catalogue came from: path, device, inode, size, modification time.
  std::string launcher_;
  std::optional<std::string> json_;
};

}  // namespace sollet
