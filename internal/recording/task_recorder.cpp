#include "recording/task_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "events/task_status.hpp"
#include "jsontext/reader.hpp"
#include "servicelog/servicelog.hpp"

namespace recording {
namespace {

constexpr std::uint32_t kCanceled = events::code(events::TaskStatus::kCanceled);
constexpr std::uint32_t kAborted = events::code(events::TaskStatus::kAborted);

/// Skips the JSON string whose opening quote is at text[at]; the index after its closing quote.
/// Sets escaped when it holds a backslash.
std::size_t skipString(std::string_view text, std::size_t at, bool& escaped) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      escaped = true;
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return at;
}

/// Whether the status line (an object the Runner accepted, so valid JSON) has a member named
/// "log" in any case with a value other than null; nothing when a key is written with escapes,
/// which only a full decode reads. One pass over the line, without allocating: the status
/// reader calls it for every report.
std::optional<bool> hasOwnLog(std::string_view line) {
  auto space = [&](std::size_t at) {
    while (at < line.size() &&
           (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) {
      ++at;
    }
    return at;
  };
  std::size_t at = space(0);
  if (at >= line.size() || line[at] != '{') return false;
  bool found = false;
  for (++at;;) {
    at = space(at);
    if (at >= line.size() || line[at] != '"') return found;  // "}": the end
    bool escaped = false;
    std::size_t keyEnd = skipString(line, at, escaped);
    if (escaped) return std::nullopt;
    std::string_view key = line.substr(at + 1, keyEnd - at - 2);
    at = space(space(keyEnd) + 1);  // past the colon
    if (at >= line.size()) return found;
    bool named = jsontext::keyMatches(key, "log");
    if (named && line[at] != 'n') found = true;
    // Past the value: a string, or anything up to the comma or brace that closes it.
    int depth = 0;
    for (; at < line.size(); ++at) {
      char c = line[at];
      if (c == '"') {
        at = skipString(line, at, escaped) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth-- == 0) return found;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    ++at;
  }
}

}  // namespace

void setOwnLog(std::optional<std::string>& log, const sollet::TaskInfo& info,
               std::string_view line) {
  if (info.Log.empty()) return log.reset();
  std::optional<bool> has = hasOwnLog(line);
  if (!has) {
    auto own = sollet::decodeStatusLine(line, {});
    if (!own || own->Log.empty()) return log.reset();
    log = std::move(own->Log);
  } else if (!*has) {
    log.reset();
  } else if (log) {
    *log = info.Log;
  } else {
    log.emplace(info.Log);
  }
}

events::TaskDocument readTaskDocument(const std::string& path) {
  auto fail = [&](std::string why) {
    return events::TaskDocument{std::nullopt, path + ": " + why};
  };
  // O_NONBLOCK lets open return at once on a FIFO without a writer; the file type check below then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    // close may change errno, so the value is saved first.
    int error = errno;
    ::close(fd);
    return fail(std::string("fstat: ") + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // One byte more than is kept tells a file that has grown too large since fstat.
  std::string text;
  // For a 100-byte file the buffer is 101 bytes: one read fills 100, the next returns 0 with room
  // left, and the buffer never grows.
  text.resize(
      std::min<std::size_t>(static_cast<std::size_t>(info.st_size), events::kMaxDocumentBytes) + 1);
  std::size_t done = 0;
  int readErrno = 0;
  for (;;) {
    if (done == text.size()) {
      // A full buffer past the limit proves the file too large; a smaller one doubles, say from
      // 101 to 202 bytes, up to one byte past the limit.
      if (text.size() > events::kMaxDocumentBytes) break;
      text.resize(std::min(text.size() * 2, events::kMaxDocumentBytes + 1));
    }
    ssize_t count = ::read(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) readErrno = errno;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (readErrno != 0) return fail(std::string("read: ") + std::strerror(readErrno));
  if (done > events::kMaxDocumentBytes) return fail("larger than 16 MiB");
  text.resize(done);
  return {std::move(text), std::nullopt};
}

std::shared_ptr<TaskRecorder> TaskRecorder::start(history::History& history,
                                                  events::TaskRecord task,
                                                  events::TaskDocument document) {
  events::BlockIndex index;
  // A document whose index cannot be built is still recorded, with an empty index. This and
  // documentError come before startTask, which is handed the document by move.
  if (document.text) index = events::BlockIndex::build(*document.text).valueOr({});
  task.documentError = document.error;
  events::Event started = history.startTask(task, std::move(document));
  task.id = started.taskId;
  task.startedAt = started.time;
  // Clears any end the caller's record carried, since running() hands this record out.
  task.endedAt.reset();
  task.status.reset();
  task.reason.reset();
  return std::shared_ptr<TaskRecorder>(
      new TaskRecorder(history, std::move(task), std::move(index)));
}

TaskRecorder::TaskRecorder(history::History& history, events::TaskRecord task,
                           events::BlockIndex index)
    : history_(history), index_(std::move(index)), id_(task.id), record_(std::move(task)) {}

sollet::Observer TaskRecorder::observer() {
  auto self = shared_from_this();
  return {[self](const sollet::TaskInfo& info, std::string_view line) { self->status(info, line); },
          [self](const sollet::TaskInfo& info, const std::optional<std::string>& reason) {
            // A final status has ended the task already, unless the child died without one
            // (the Runner's reason) or its last report had a status no task ends with.
            if (reason) return self->deferEnd(kAborted, *reason, true);
            if (events::isFinal(info.Status)) return;
            self->deferEnd(
                kAborted,
                "the task process ended after reporting status " + std::to_string(info.Status),
                true);
          }};
}

void TaskRecorder::status(const sollet::TaskInfo& info, std::string_view line) {
  bool final = events::isFinal(info.Status);
  std::lock_guard lock(mutex_);
  if (info != live_) {
    live_ = info;
    liveChangedAt_ = std::chrono::system_clock::now();
  }
  if (!final && pendingCount_ >= history_.maxQueued()) {
    // The intake has fallen far behind: the report is not kept.
    if (dropped_++ == 0) servicelog::write({history::kDroppingLog});
    return;
  }
  Entry& entry = nextEntryLocked();
  entry.kind = events::Kind::kStatus;
  entry.status = info.Status;
  entry.blockNavigation = info.BlockNavigation;
  setOwnLog(entry.log, info, line);
  if (info.Status == kAborted && !info.Log.empty()) {
    entry.abortReason = info.Log;
  } else {
    entry.abortReason.reset();
  }
}

TaskRecorder::Entry& TaskRecorder::nextEntryLocked() {
  // One job takes every entry that came before it runs: under a flood of reports the status
  // reader defers a job now and then, not one per report.
  if (pendingCount_ == 0) history_.defer([self = shared_from_this()] { self->recordPending(); });
  // The entries are kept for the next ones, their strings' room with them: a report's copy
  // allocates nothing once the task has run a while.
  if (pendingCount_ == pending_.size()) pending_.emplace_back();
  return pending_[pendingCount_++];
}

void TaskRecorder::recordPending() {
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    pending_.swap(taken_);
    count = pendingCount_;
    pendingCount_ = 0;
    if (dropped_) {
      servicelog::write(
          {"dorvane [history caught up]", std::to_string(dropped_), "status events were dropped"});
      dropped_ = 0;
    }
  }
  for (std::size_t i = 0; i < count && !ended_.load(std::memory_order_acquire); ++i) {
    const Entry& entry = taken_[i];
    events::Event event;
    event.taskId = id_;
    event.kind = entry.kind;
    if (entry.kind != events::Kind::kStatus) {
      event.client = entry.client;
      history_.append(std::move(event));
      continue;
    }
    event.status = entry.status;
    event.blockNavigation = entry.blockNavigation;
    event.log = entry.log;
    event.blockPath = index_.path(entry.blockNavigation);
    history_.append(std::move(event));
    if (events::isFinal(entry.status)) end(entry.status, entry.abortReason);
  }
}

void TaskRecorder::deferEnd(std::uint32_t status, std::string reason, bool withoutFinal) {
  history_.defer([self = shared_from_this(), status, reason = std::move(reason), withoutFinal] {
    self->end(status, reason, withoutFinal);
  });
}

// Affects only an end that runs later; one already recorded keeps its status and reason.
void TaskRecorder::stopping(std::string reason) {
  std::lock_guard lock(mutex_);
  stopReason_ = std::move(reason);
}

void TaskRecorder::end(std::uint32_t status, std::optional<std::string> reason, bool withoutFinal) {
  std::lock_guard lock(mutex_);
  if (ended_.load(std::memory_order_relaxed)) return;
  ended_.store(true, std::memory_order_release);
  if (stopReason_ && (status == kCanceled || withoutFinal)) {
    status = kCanceled;
    reason = stopReason_;
  }
  auto ended = history_.endTask(record_.id, status, reason);
  if (!ended) {
    servicelog::write({"dorvane [history]", ended.error()});
    return;
  }
  record_.endedAt = ended->time;
  record_.status = status;
  record_.reason = std::move(reason);
}

bool TaskRecorder::command(sollet::Runner& runner, sollet::Runner::Command command,
                           std::string client) {
  using Command = sollet::Runner::Command;
  std::lock_guard lock(mutex_);
  // The write to the task's stdin never waits: the pipe is non-blocking. The command's event is
  // queued before the lock is let go, so before the report that answers it.
  if (!runner.send(command)) return false;
  events::Kind kind = command == Command::kStop       ? events::Kind::kPause
                      : command == Command::kContinue ? events::Kind::kContinue
                                                      : events::Kind::kCancel;
  Entry& entry = nextEntryLocked();
  entry.kind = kind;
  entry.client = std::move(client);
  return true;
}

void TaskRecorder::failedToStart(const std::string& why) { end(kAborted, why); }

std::uint64_t TaskRecorder::id() const { return id_; }

std::optional<events::TaskRecord> TaskRecorder::running() const {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return record_;
}

std::optional<std::pair<events::TaskRecord, LiveStatus>> TaskRecorder::runningWithStatus() const {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
  LiveStatus live{live_, index_.path(live_.BlockNavigation),
                  liveChangedAt_ ? events::formatTime(*liveChangedAt_) : record_.startedAt};
  return std::pair(record_, std::move(live));
}

void closeInterrupted(history::History& history, const std::vector<std::uint64_t>& taskIds) {
  for (std::uint64_t id : taskIds) {
    auto ended = history.endTask(id, kAborted, std::string(kInterruptedReason));
    if (!ended) servicelog::write({"dorvane [history]", ended.error()});
  }
}

}  // namespace recording
