/*
 * Runs the launcher as a short-lived child, collects what it prints and turns that into a check
 * report or the block catalogue. A check goes from checkDocument or checkTaskFile through checkIn,
 * runMode and runLauncher to reportOf; BlockCatalogue::get uses runMode too, but keeps the result
 * with the launcher's identity. Each run needs a ScratchDir that outlives it, as the launcher
 * unpacks there. ModeTurn counts turns across threads in one shared Turns, yet the check and
 * catalogue functions take none themselves: a caller holds one around the call.
 */
#include "sollet/launcher_modes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "sollet/spawn.hpp"

namespace sollet {
namespace {

/// The last line of text that has something in it, for an error message.
std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::size_t newline = text.rfind('\n');
  return std::string(newline == text.npos ? text : text.substr(newline + 1));
}

/// text without the line feeds and spaces after its last character.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string howEnded(const Finished& finished) {
  int status = finished.waitStatus;
  // waitpid is called without WUNTRACED, so a status that is not an exit is a death by signal.
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "killed by signal " + std::to_string(WTERMSIG(status));
  std::string why = lastLine(finished.err);
  return why.empty() ? how : how + ": " + why;
}

result::Result<ScratchDir> ScratchDir::make() {
  std::string pattern = "/tmp/dorvane-check-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) {
    return result::fail("mkdtemp /tmp/dorvane-check-XXXXXX: " + std::string(std::strerror(errno)));
  }
  return ScratchDir(std::move(pattern));
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A moved-from ScratchDir has an empty path and removes nothing. A failed removal is dropped, as
  // a destructor must not throw.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Starts the child, drains its two pipes until both end, then reaps it. modeWords must not be
// empty: its first word names the run in messages. Reaching the limit is no failure here: timedOut
// is set beside the output so far, and the caller decides what that means.
result::Result<Finished> runLauncher(const std::vector<std::string>& modeWords,
                                     const ScratchDir& scratch, std::chrono::milliseconds limit) {
  auto path = lookPath(kLauncher);
  if (!path) return result::fail(path.error());
  std::vector<std::string> args{std::string(kLauncher)};
  args.insert(args.end(), modeWords.begin(), modeWords.end());
  args.push_back("--script-dir=" + scratch.path() + "/scripts");
  std::string what = std::string(kLauncher) + " " + modeWords.front();

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  result::Result<pid_t> pid = result::fail(std::strerror(errno));
  if (in >= 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0) {
    // The last argument is where Runner passes its task lock; this run has none.
    pid = spawn(*path, args, in, out[1], err[1], -1);
  } else if (in >= 0) {
    pid = result::fail(std::strerror(errno));
  }
  // While the parent held copies of the write ends, the reads below would never see the end of
  // either stream.
  closeAll({in, out[1], err[1]});
  if (!pid) {
    closeAll({out[0], err[0]});
    return result::fail("start " + what + ": " + pid.error());
  }

  Finished finished;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string failure;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open = 2;
  // Both pipes are polled together: a child blocked on a full stderr pipe would never get to
  // finish its stdout.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left already counts as the limit reached.
    if (left.count() <= 0) {
      finished.timedOut = true;
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = what + ": poll: " + std::strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and reports no events for it, so a stream that has ended
      // stays out of later rounds.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(count));
    }
    // The limit is for both streams together. A round reads at most 64 KiB from each, so they pass
    // 64 MiB by at most 128 KiB before the run is stopped.
    if (finished.out.size() + finished.err.size() > kMaxModeOutput) {
      failure = what + ": printed more than " + std::to_string(kMaxModeOutput >> 20) + " MiB";
      break;
    }
  }
  closeAll({fds[0].fd, fds[1].fd});
  // The negative number signals the child's whole process group, which relies on spawn having made
  // it a group leader. The child is not reaped yet, so its number cannot have passed to another
  // process.
  if (!failure.empty() || finished.timedOut) ::kill(-*pid, SIGKILL);
  while (::waitpid(*pid, &finished.waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (!failure.empty()) return result::fail(failure);
  return finished;
}

namespace {

/// runLauncher for a check or describe run, which fails when it had to be killed at kModeTimeLimit.
result::Result<Finished> runMode(const std::vector<std::string>& modeWords,
                                 const ScratchDir& scratch) {
  auto finished = runLauncher(modeWords, scratch, kModeTimeLimit);
  if (finished && finished->timedOut) {
    return result::fail(std::string(kLauncher) + " " + modeWords.front() + ": killed after " +
                        std::to_string(kModeTimeLimit.count()) + " s");
  }
  return finished;
}

/// The report of a check run: a JSON object saying whether the task is valid, printed by a run
/// that exited with status 0 (valid) or 1 (invalid).
result::Result<CheckReport> reportOf(const Finished& finished) {
  int status = finished.waitStatus;
  // Without exceptions, bad JSON gives a discarded value, which the is_object test below turns
  // away.
  auto report = nlohmann::json::parse(finished.out, nullptr, false);
  // The exit status only tells a finished check from a broken run; the verdict is taken from the
  // report's valid member.
  bool exited = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  if (!exited || !report.is_object() || !report.contains("valid") ||
      !report["valid"].is_boolean()) {
    return result::fail(std::string(kLauncher) + " --check gave no report: " + howEnded(finished));
  }
  return CheckReport{report["valid"].get<bool>(), std::string(trimmed(finished.out))};
}

/// The report of the launcher's check of the task file at path, unpacking into scratch.
result::Result<CheckReport> checkIn(const ScratchDir& scratch, const std::string& path) {
  auto finished = runMode({"--check", "--task=" + path}, scratch);
  if (!finished) return result::fail(finished.error());
  return reportOf(*finished);
}

/// The file's identity: when it changes, so may what it prints.
result::Result<std::string> identity(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return result::fail("stat " + path + ": " + std::strerror(errno));
  }
  // stat follows symbolic links, so a new file behind the same link changes the identity as well.
  // The nanoseconds tell apart two writes of equal size within one second.
  return path + ":" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

/// The turns of ModeTurn: how many there are and how many are held.
struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t count = kDefaultModeRunsAtOnce;
  std::size_t held = 0;
};

Turns& turns() {
  static Turns turns;
  return turns;
}

}  // namespace

void ModeTurn::setCount(std::size_t count) {
  std::lock_guard lock(turns().mutex);
  // A count of 0 becomes 1, for with no turns take could only time out.
  turns().count = std::max<std::size_t>(count, 1);
}

std::optional<ModeTurn> ModeTurn::take() {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  // The test and the increment below happen under one lock, so two threads cannot both take the
  // last turn.
  if (!t.freed.wait_for(lock, kModeTurnWait, [&] { return t.held < t.count; })) {
    return std::nullopt;
  }
  ++t.held;
  // Moving into the optional clears held_ in the temporary, whose destructor then gives nothing
  // back.
  return ModeTurn();
}

ModeTurn::~ModeTurn() {
  if (!held_) return;
  Turns& t = turns();
  {
    std::lock_guard lock(t.mutex);
    --t.held;
  }
  t.freed.notify_one();
}

result::Result<CheckReport> checkDocument(std::string_view text) {
  auto scratch = ScratchDir::make();
  if (!scratch) return result::fail(scratch.error());
  std::string file = scratch->path() + "/task.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed here because the destructor would swallow a write error such as a full disk. A file
    // that could not be opened fails here too.
    if (!out.flush()) return result::fail("write " + file + ": " + std::strerror(errno));
  }
  return checkIn(*scratch, file);
}

result::Result<CheckReport> checkTaskFile(const std::string& path) {
  auto scratch = ScratchDir::make();
  if (!scratch) return result::fail(scratch.error());
  return checkIn(*scratch, path);
}

std::optional<std::string> BlockCatalogue::kept() {
  auto path = lookPath(kLauncher);
  auto launcher = path ? identity(*path) : result::fail(path.error());
  std::lock_guard lock(mutex_);
  if (launcher && json_ && launcher_ == *launcher) return json_;
  return std::nullopt;
}

result::Result<std::string> BlockCatalogue::get() {
  auto path = lookPath(kLauncher);
  if (!path) return result::fail(path.error());
  // Taken before the run: if the launcher is replaced meanwhile, the catalogue is stored under the
  // old identity and the next call runs the new one.
  auto launcher = identity(*path);
  if (!launcher) return result::fail(launcher.error());
  // Held through the run, so callers that arrive together wait and share one catalogue instead of
  // each starting the launcher.
  std::lock_guard lock(mutex_);
  if (json_ && launcher_ == *launcher) return *json_;
  auto scratch = ScratchDir::make();
  if (!scratch) return result::fail(scratch.error());
  auto finished = runMode({"--describe"}, *scratch);
  if (!finished) return result::fail(finished.error());
  std::string_view out = trimmed(finished->out);
  // Only the exit status and the first character are tested; the JSON is not parsed. A failure
  // leaves launcher_ and json_ as they were.
  if (!WIFEXITED(finished->waitStatus) || WEXITSTATUS(finished->waitStatus) != 0 ||
      !out.starts_with('{')) {
    std::string why = lastLine(finished->err);
    return result::fail(std::string(kLauncher) + " --describe gave no catalogue" +
                        (why.empty() ? "" : ": " + why));
  }
  launcher_ = *launcher;
  json_ = std::string(out);
  return *json_;
}

}  // namespace sollet
