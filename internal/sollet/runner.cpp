/*
 * Starts the launcher on a task and follows it to its end over three pipes: commands go to its
 * stdin, status reports come from its stdout and log lines from its stderr. Run starts one
 * detached thread per output stream, and each holds a shared_ptr that keeps the Runner alive until
 * its stream is done. The thread that finishes last reaps the child and tells the observer of the
 * end. mu_ guards the process number, the stdin descriptor and the reaping, while taskInfo is
 * replaced as a whole snapshot, so QueryStatus reads it without the lock.
 */
#include "sollet/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "events/task_status.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "linescan/line_scanner.hpp"
#include "servicelog/servicelog.hpp"
#include "sollet/spawn.hpp"
#include "sollet/task_lock.hpp"
#include "visible/visible_text.hpp"

namespace sollet {
namespace {

constexpr std::string_view kBadStatus = "dorvane [plorn.sollet.exe bad status output]";

// Runner command lines, each written whole in one write.
constexpr std::string_view kStopLine = "{\"Command\": \"Stop\"}\n";
constexpr std::string_view kContinueLine = "{\"Command\": \"Continue\"}\n";
constexpr std::string_view kCancelLine = "{\"Command\": \"Cancel\"}\n";

/// Why a task's process ended, for a task that never reported its end.
std::string endedWithoutStatus(const result::Result<int>& waitStatus,
                               const std::string& lastErrorLine) {
  // A child killed by signal 9 whose last error line was "x" gives "... killed by signal 9
  // (Killed); last error output: x". The state is unknown when waitpid failed in reapLocked.
  std::string text = "the task process ended without a final status: ";
  if (waitStatus && WIFEXITED(*waitStatus)) {
    text += "exit status " + std::to_string(WEXITSTATUS(*waitStatus));
  } else if (waitStatus && WIFSIGNALED(*waitStatus)) {
    int signal = WTERMSIG(*waitStatus);
    text += "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    text += "exit state unknown";
  }
  if (!lastErrorLine.empty()) text += "; last error output: " + lastErrorLine;
  return text;
}

}  // namespace

// Run calls shared_from_this, which needs the Runner to be owned by a shared_ptr already.
std::shared_ptr<Runner> Runner::New(std::string taskFile) {
  return std::shared_ptr<Runner>(new Runner(std::move(taskFile)));
}

Runner::Runner(std::string file)
    : taskFile(std::move(file)),
      taskInfo(std::make_shared<const TaskInfo>(
          TaskInfo{"0", events::code(events::TaskStatus::kRunning), ""})) {}

Runner::~Runner() { closeAll({stdIn}); }

// Success means only that the process was started; how the task fares comes later through the
// status reports and the observer. taskLockFd is handed on to spawn for the child.
result::Result<void> Runner::Run(const nlohmann::json& args, int taskLockFd) {
  result::Result<std::string> path = lookPath(kLauncher);
  if (!path) {
    servicelog::write({"dorvane [plorn.sollet.exe NOT FOUND]", path.error()});
    return result::fail(path.error());
  }
  Process child{
      std::move(*path),
      {std::string(kLauncher), "--rpc-server=" + std::string(kControllerHost), "--task=" + taskFile,
       "--script-dir=/tmp/vellam/plorn/sollet/scripts", "--rc=" + runConfiguration(args)}};

  // The child's stdin, stderr and stdout, in that order; every end is close-on-exec, and spawn
  // gives the child its three ends as 0, 1 and 2.
  int in[2] = {-1, -1}, err[2] = {-1, -1}, out[2] = {-1, -1};
  auto start = [&]() -> result::Result<pid_t> {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0) {
      return result::fail(std::strerror(errno));
    }
    return spawn(child.path, child.args, in[0], out[1], err[1], taskLockFd);
  };
  result::Result<pid_t> pid = start();
  // The child's ends must go from this process, or the readers would never see the end of its
  // stdout and stderr.
  closeAll({in[0], err[1], out[1]});
  if (!pid) {
    closeAll({in[1], err[0], out[0]});
    servicelog::write({"dorvane [plorn.sollet.exe START FAILED]"});
    std::lock_guard lock(mu_);
    proc = std::move(child);
    return result::fail("start " + std::string(kLauncher) + ": " + pid.error());
  }
  // A child that does not read its stdin must never block a handler writing a command line.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  child.pid = *pid;
  {
    // Set before the threads start, because streamEnded reads proc->pid without the lock.
    std::lock_guard lock(mu_);
    proc = std::move(child);
    stdIn = in[1];
  }
  // Set before either thread exists, so that a stream that ends at once already counts down from
  // 2.
  openStreams_ = 2;
  auto self = shared_from_this();
  std::thread([self, fd = out[0]] { self->readStatus(fd); }).detach();
  std::thread([self, fd = err[0]] { self->readErrors(fd); }).detach();
  return {};
}

StatusReply Runner::QueryStatus() const { return {taskFile, taskInfo.load()}; }

bool Runner::Alive() {
  std::lock_guard lock(mu_);
  return aliveLocked();
}

// The caller must hold mu_. A task counts as alive only while its last report says so and its
// process exists, so one that has reported its end is not alive even if the process still runs.
// May reap the child as a side effect.
bool Runner::aliveLocked() {
  if (!proc || proc->pid < 0) return false;
  if (reaped_) return false;
  auto info = taskInfo.load();
  if (!events::isAlive(info->Status)) return false;
  // Signal 0 sends nothing and only asks whether the process exists. It succeeds for a zombie too,
  // hence the test that follows.
  if (::kill(proc->pid, 0) != 0) return false;
  // An unreadable status file counts as alive.
  if (isZombieProcess(proc->pid).valueOr(false)) {
    reapLocked();
    return false;
  }
  return true;
}

// Asks about the process alone, whatever the task last reported, and does not reap it. True as
// well before Run has started anything.
bool Runner::Ended() {
  std::lock_guard lock(mu_);
  if (!proc || proc->pid < 0 || reaped_) return true;
  if (::kill(proc->pid, 0) != 0) return true;
  return isZombieProcess(proc->pid).valueOr(false);
}

std::optional<pid_t> Runner::ProcessGroup() {
  std::lock_guard lock(mu_);
  // None after the reaping, when the system may give the number to another process.
  if (!proc || proc->pid < 0 || reaped_) return std::nullopt;
  return proc->pid;
}

void Runner::Kill() {
  std::lock_guard lock(mu_);
  if (!proc || proc->pid < 0 || reaped_) return;
  // The lock is held across the check and the signal, so the child cannot be reaped and its number
  // reused in between. ESRCH means the group is already gone, which is what was wanted.
  if (::kill(-proc->pid, SIGKILL) != 0 && errno != ESRCH) {
    servicelog::write(
        {"dorvane [stop] kill", std::to_string(-proc->pid) + ":", std::strerror(errno)});
  }
}

// The caller must hold mu_ and know that the child has ended, as waitpid would otherwise block
// with the lock held: aliveLocked has seen a zombie, streamEnded has waited with waitid. Later
// calls do nothing, so waitStatus_ keeps the first result.
void Runner::reapLocked() {
  if (reaped_) return;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(proc->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  reaped_ = true;
  if (waited == proc->pid) {
    waitStatus_ = status;
  } else {
    waitStatus_ = result::fail(std::string("waitpid: ") + std::strerror(errno));
  }
  // Nothing is written to a reaped child, and a finished Runner may stay current for long: it
  // does not keep the child's stdin.
  closeAll({stdIn});
  stdIn = -1;
}

void Runner::Stop() { sendCommand(kStopLine); }
void Runner::Cont() { sendCommand(kContinueLine); }
void Runner::Cancel() { sendCommand(kCancelLine); }

bool Runner::send(Command command) {
  switch (command) {
    case Command::kStop:
      return sendCommand(kStopLine);
    case Command::kContinue:
      return sendCommand(kContinueLine);
    case Command::kCancel:
      return sendCommand(kCancelLine);
  }
  // Reached only if command holds none of the values above.
  return false;
}

bool Runner::sendCommand(std::string_view line) {
  std::lock_guard lock(mu_);
  // The lock stays held until the write is done, so reapLocked cannot close stdIn between the
  // check and its use.
  if (!aliveLocked()) return false;
  // One write of at most 24 bytes: atomic on a pipe, so it is written whole or not at all.
  ssize_t written = ::write(stdIn, line.data(), line.size());
  // False also when the pipe is full: stdIn does not block, so the write fails at once and the
  // command is dropped.
  return written == static_cast<ssize_t>(line.size());
}

// Runs on a reader thread until the stream ends, then closes fd and reports to streamEnded, once
// per stream. A line that is too long is logged with the words of tooLong and skipped; reading
// goes on with the next.
template <class OnLine>
void Runner::readLines(int fd, std::initializer_list<std::string_view> tooLong, OnLine onLine) {
  linescan::LineScanner lines(fd);
  std::string_view line;
  for (;;) {
    auto got = lines.next(line);
    if (got == linescan::LineScanner::Found::kEnd) break;
    if (got == linescan::LineScanner::Found::kTooLong) {
      servicelog::write(tooLong);
    } else {
      onLine(line);
    }
  }
  ::close(fd);
  streamEnded();
}

void Runner::readStatus(int fd) {
  readLines(fd, {kBadStatus, "line longer than 65535 bytes skipped"},
            [this](std::string_view line) {
              // The line is laid over the current report, so members it does not name keep their
              // values. A bad line is logged and changes nothing.
              result::Result<TaskInfo> update = decodeStatusLine(line, *taskInfo.load());
              if (!update) {
                servicelog::write({kBadStatus, update.error()});
                return;
              }
              auto info = std::make_shared<const TaskInfo>(std::move(*update));
              // The observer has the report before QueryStatus shows it, so that whatever a
              // client does on seeing it comes after it in the observer's record too.
              if (observer_.onStatus) observer_.onStatus(*info, line);
              taskInfo.store(info);
              servicelog::write({"dorvane 读取到status"});
            });
}

void Runner::readErrors(int fd) {
  readLines(fd, {"dorvane [plorn.sollet.exe error output line longer than 65535 bytes skipped]"},
            [this](std::string_view line) {
              servicelog::write({visible::escaped(line)});
              // Blank lines are passed over, so that a trailing one does not hide the message
              // endedWithoutStatus quotes.
              if (!line.empty()) lastErrorLine_ = line;
            });
}

void Runner::streamEnded() {
  // fetch_sub returns the count before the subtraction: the first stream to end gets 2 and leaves,
  // the second gets 1 and goes on. The acquire and release order lets it see the lastErrorLine_
  // written by the other thread.
  if (openStreams_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Both streams are done, so no status report can come any more. Wait for the child to end
  // without reaping it (Alive may be reaping it at the same moment), then reap it once.
  siginfo_t ignored;
  // Waits without mu_, so that commands and queries are not held up by a child that closed its
  // streams but still runs. If aliveLocked has reaped it already, waitid fails with ECHILD and the
  // loop ends.
  while (::waitid(P_PID, static_cast<id_t>(proc->pid), &ignored, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  result::Result<int> waitStatus = 0;
  {
    std::lock_guard lock(mu_);
    reapLocked();
    waitStatus = waitStatus_;
  }
  // A task that ended while still running or paused was cut short: say so instead of leaving it
  // "running" for ever.
  auto last = taskInfo.load();
  // A final status was reported, so that report stands whatever the exit status; onEnd gets no
  // reason.
  if (!events::isAlive(last->Status)) {
    if (observer_.onEnd) observer_.onEnd(*last, std::nullopt);
    return;
  }
  std::string why = endedWithoutStatus(waitStatus, lastErrorLine_);
  // The last block is kept, so a reader still sees where the task stopped; the log text gives way
  // to the reason.
  auto info = std::make_shared<const TaskInfo>(
      TaskInfo{last->BlockNavigation, events::code(events::TaskStatus::kAborted), why});
  taskInfo.store(info);
  servicelog::write(
      {"dorvane [plorn.sollet.exe ended without a final status]", visible::escaped(why)});
  if (observer_.onEnd) observer_.onEnd(*info, why);
}

// Looks for the State line of the process's status file: "State:\tZ (zombie)" gives true,
// "State:\tS (sleeping)" false, and so does a file without that line. Fails only when the file
// cannot be opened, for instance because the process is gone.
result::Result<bool> isZombieProcess(int pid, const std::string& procRoot) {
  std::string path = procRoot + "/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail("open " + path + ": " + std::strerror(errno));
  using Found = linescan::LineScanner::Found;
  linescan::LineScanner lines(fd);
  std::string_view line;
  bool zombie = false;
  for (Found got; (got = lines.next(line)) != Found::kEnd;) {
    if (got == Found::kLine && line.starts_with("State:")) {
      zombie = line.find("zombie") != line.npos;
      break;
    }
  }
  ::close(fd);
  return zombie;
}

// earlier is the function's own copy: its members are overwritten one by one, and a failure
// halfway leaves the caller's report untouched. With block "7" in earlier, a line holding only a
// status of 2 gives block "7" and status 2.
result::Result<TaskInfo> decodeStatusLine(std::string_view line, TaskInfo earlier) {
  using jsontext::keyMatches;
  // Gives the text member a key stands for, or null for any other key, status included.
  auto field = [&earlier](std::string_view key) -> std::string* {
    if (keyMatches(key, "blockNavigation")) return &earlier.BlockNavigation;
    if (keyMatches(key, "log")) return &earlier.Log;
    return nullptr;
  };
  auto wanted = [&](std::string_view key) { return field(key) || keyMatches(key, "status"); };
  auto read = jsontext::readObject(
      line, true, wanted, [&](std::string_view key, nlohmann::json value) -> result::Result<void> {
        // A null leaves the earlier value, just as a missing member does.
        if (value.is_null()) return {};
        if (std::string* text = field(key)) {
          if (!value.is_string()) return result::fail(std::string(key) + ": not a string");
          *text = std::move(value.get_ref<std::string&>());
        } else if (!value.is_number_unsigned() ||
                   value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          // Negative numbers, fractions and 4294967296 end here, so the cast below loses nothing.
          // A key that is not a text member is taken as status, which relies on readObject passing
          // on only the wanted keys.
          return result::fail(std::string(key) + ": not an integer from 0 to 4294967295");
        } else {
          earlier.Status = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        }
        return {};
      });
  if (!read) return result::fail(read.error());
  return earlier;
}

// Builds the value of --rc: one JSON object whose only member, args, holds the arguments as given.
std::string runConfiguration(const nlohmann::json& args) {
  std::string text = "{\"args\":";
  jsontext::writeValue(text, args);
  text += '}';
  return text;
}

}  // namespace sollet
