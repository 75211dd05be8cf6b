#include "recording/task_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "events/task_status.hpp"
#include "servicelog/servicelog.hpp"

namespace recording {
namespace {

constexpr std::uint32_t kCanceled = events::code(events::TaskStatus::kCanceled);
constexpr std::uint32_t kAborted = events::code(events::TaskStatus::kAborted);

}  // namespace

events::TaskDocument readTaskDocument(const std::string& path) {
  auto fail = [&](std::string why) {
    return events::TaskDocument{std::nullopt, path + ": " + why};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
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
  text.resize(
      std::min<std::size_t>(static_cast<std::size_t>(info.st_size), events::kMaxDocumentBytes) + 1);
  std::size_t done = 0;
  int readErrno = 0;
  for (;;) {
    if (done == text.size()) {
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
  if (document.text) index = events::BlockIndex::build(*document.text).valueOr({});
  task.documentError = document.error;
  events::Event started = history.startTask(task, std::move(document));
  task.id = started.taskId;
  task.startedAt = started.time;
  task.endedAt.reset();
  task.status.reset();
  task.reason.reset();
  return std::shared_ptr<TaskRecorder>(
      new TaskRecorder(history, std::move(task), std::move(index)));
}

TaskRecorder::TaskRecorder(history::History& history, events::TaskRecord task,
                           events::BlockIndex index)
    : history_(history), index_(std::move(index)), record_(std::move(task)) {}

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
  // Under the lock, so that a command sent before this report was read is deferred before it.
  std::lock_guard lock(mutex_);
  if (info != live_) {
    live_ = info;
    liveChangedAt_ = std::chrono::system_clock::now();
  }
  bool final = events::isFinal(info.Status);
  history_.defer([self = shared_from_this(), info,
                  line = std::string(line)] { self->recordStatus(info, line); },
                 !final);
}

void TaskRecorder::recordStatus(const sollet::TaskInfo& info, std::string_view line) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    id = record_.id;
  }
  events::Event event;
  event.taskId = id;
  event.kind = events::Kind::kStatus;
  event.status = info.Status;
  event.blockNavigation = info.BlockNavigation;
  // The line was accepted, so it decodes again; alone, it keeps only its own log.
  auto own = sollet::decodeStatusLine(line, {});
  if (own && !own->Log.empty()) event.log = std::move(own->Log);
  event.blockPath = index_.path(info.BlockNavigation);
  history_.append(std::move(event));
  if (events::isFinal(info.Status)) {
    end(info.Status,
        info.Status == kAborted && !info.Log.empty() ? std::optional(info.Log) : std::nullopt);
  }
}

void TaskRecorder::deferEnd(std::uint32_t status, std::string reason, bool withoutFinal) {
  history_.defer([self = shared_from_this(), status, reason = std::move(reason),
                  withoutFinal] { self->end(status, reason, withoutFinal); },
                 false);
}

void TaskRecorder::stopping(std::string reason) {
  std::lock_guard lock(mutex_);
  stopReason_ = std::move(reason);
}

void TaskRecorder::end(std::uint32_t status, std::optional<std::string> reason, bool withoutFinal) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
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
  // deferred before the lock is let go, so before the report that answers it.
  if (!runner.send(command)) return false;
  events::Kind kind = command == Command::kStop       ? events::Kind::kPause
                      : command == Command::kContinue ? events::Kind::kContinue
                                                     : events::Kind::kCancel;
  history_.defer(
      [self = shared_from_this(), kind, client = std::move(client)] {
        std::lock_guard recorderLock(self->mutex_);
        if (self->ended_) return;
        events::Event event;
        event.taskId = self->record_.id;
        event.kind = kind;
        event.client = client;
        self->history_.append(std::move(event));
      },
      false);
  return true;
}

void TaskRecorder::failedToStart(const std::string& why) { end(kAborted, why); }

std::uint64_t TaskRecorder::id() const {
  std::lock_guard lock(mutex_);
  return record_.id;
}

std::optional<events::TaskRecord> TaskRecorder::running() const {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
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
