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
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace sollet {

/// The longest a check or describe run may take; it is killed after that.
inline constexpr std::chrono::seconds kModeTimeLimit{60};
/// The most a check or describe run may print.
inline constexpr std::size_t kMaxModeOutput = 64u << 20;

/// Check and describe runs that may go at once by default (--max-checks), and how long one more
/// waits for a turn before it is refused.
inline constexpr std::size_t kDefaultModeRunsAtOnce = 2;
inline constexpr std::chrono::seconds kModeTurnWait{2};

/// A turn to run the launcher in a check or describe mode. Only a few are held at once: each run
/// is a python3 of up to 60 s and 64 MiB, and a flood of them must not take the machine from the
/// running task (whose start never asks for a turn).
class ModeTurn {
 public:
  /// Sets how many turns there are (at least one); for the start of the program.
  static void setCount(std::size_t count);
  /// A turn, after waiting up to kModeTurnWait for one; none when every turn stayed taken.
  static std::optional<ModeTurn> take();

  ModeTurn(ModeTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ModeTurn& operator=(ModeTurn&&) = delete;
  ~ModeTurn();

 private:
  ModeTurn() = default;
  bool held_ = true;
};

/// A private directory under /tmp, removed with everything in it when this goes.
class ScratchDir {
 public:
  static result::Result<ScratchDir> make();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// How a run of the launcher ended and what it printed.
struct Finished {
  int waitStatus = 0;
  /// Whether it was killed, with its process group, at the time limit.
  bool timedOut = false;
  std::string out;
  std::string err;
};

/// How a run ended, for a message: "exit status N" or "killed by signal N", and the last line it
/// wrote on stderr.
std::string howEnded(const Finished& finished);

/// Runs the launcher with the mode words, unpacking into scratch (--script-dir), with standard
/// input at its end, and reads all it prints until it ends; kills it at the time limit (timedOut)
/// and fails when it prints more than kMaxModeOutput or cannot be started.
result::Result<Finished> runLauncher(const std::vector<std::string>& modeWords,
                                     const ScratchDir& scratch, std::chrono::milliseconds limit);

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
  /// The catalogue, running the launcher when it is not kept yet or the launcher changed.
  result::Result<std::string> get();
  /// The catalogue kept, while the launcher on PATH is the one it came from; else none.
  std::optional<std::string> kept();

 private:
  std::mutex mutex_;
  /// The launcher the catalogue came from: path, device, inode, size, modification time.
  std::string launcher_;
  std::optional<std::string> json_;
};

}  // namespace sollet
