// Recording a task run in the history: its record and document, its status reports, the commands
// clients sent it, and its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/block_index.hpp"
#include "events/event.hpp"
#include "history/history.hpp"
#include "sollet/runner.hpp"

namespace recording {

/// Why a task recorded as running is closed when no process of it is left.
inline constexpr std::string_view kInterruptedReason = "the service stopped while the task ran";

/// The task document at path as the launcher will read it: at most kMaxDocumentBytes of a
/// regular file; otherwise no text and why. Never waits for a writer (a FIFO is refused).
events::TaskDocument readTaskDocument(const std::string& path);

/// Sets log to a status report's own log, as its status event keeps it: the log of line, decoded
/// into info by the status reader, when the line has one and it is not empty; none when the line
/// carried none (info's log is then one carried over from an earlier report). The text is
/// assigned into log's own room. Cheap enough for the status reader: one pass over the line,
/// which is decoded again only when a key is written with escapes.
void setOwnLog(std::optional<std::string>& log, const sollet::TaskInfo& info,
               std::string_view line);

/// What a running task last reported, as /queryStatus shows it (a log carried over from an
/// earlier report included), with the names of the blocks along its blockNavigation.
struct LiveStatus {
  sollet::TaskInfo info;
  events::BlockPath blockPath;
  /// When info last changed (formatTime): the task's startedAt until a report changes it.
  std::string changedAt;
};

/// One task's recording. Everything it does only enqueues in the history, so that it may be
/// called from the status reader.
class TaskRecorder : public std::enable_shared_from_this<TaskRecorder> {
 public:
  /// Records a new task (its id, startedAt and documentError are the history's) and its started
  /// event; the block index for blockPath is built from the document once, here.
  static std::shared_ptr<TaskRecorder> start(history::History& history, events::TaskRecord task,
                                             events::TaskDocument document);

  /// The Runner observer that records each status report as a status event (its log is the
  /// report's own, not one carried over from an earlier report), and the task's end:
  /// at its first final status (events::isFinal; an abort's reason is its log text), or, when the
  /// child ended without one, at the Runner's own end with its reason. Reports after the end are
  /// not recorded: the ended event is a task's last.
  sollet::Observer observer();

  /// Sends a pause (Stop), continue or cancel command to the task's runner and, when it was sent,
  /// records it and who asked. Both happen under the recorder's lock, so that the command's
  /// event comes before the report that answers it, and before the end that a cancel brings.
  /// Returns whether it was sent.
  bool command(sollet::Runner& runner, sollet::Runner::Command command, std::string client);

  /// From now on the task's end is recorded as the service's stop: a cancel (status 3) or an
  /// end without a final status (a kill) as status 3 with reason; a task that completes or
  /// aborts by itself meanwhile keeps its own end.
  void stopping(std::string reason);

  /// Ends the task whose launcher could not start, with status 4 and why.
  void failedToStart(const std::string& why);

  /// The task's id in the history.
  std::uint64_t id() const;

  /// The task's id while it runs, nothing once it has ended; never waits for the recorder's
  /// lock (a robot sample asks it).
  std::optional<std::uint64_t> runningId() const {
    return ended_ ? std::nullopt : std::optional(id_);
  }

  /// The task's record while it runs; nothing once it has ended.
  std::optional<events::TaskRecord> running() const;

  /// The task's record and what it last reported, taken together, while it runs; nothing once
  /// it has ended.
  std::optional<std::pair<events::TaskRecord, LiveStatus>> runningWithStatus() const;

 private:
  TaskRecorder(history::History& history, events::TaskRecord task, events::BlockIndex index);

  /// A status report or a command, as the recorder queues it for the intake: what its event
  /// is made of.
  struct Entry {
    /// Status for a report; pause, continue or cancel for a command.
    events::Kind kind = events::Kind::kStatus;
    std::uint32_t status = 0;
    std::string blockNavigation;
    /// The report's own log (not one carried over), when not empty.
    std::optional<std::string> log;
    /// The end's reason, for an aborted status with a log.
    std::optional<std::string> abortReason;
    /// Who sent the command.
    std::string client;
  };

  /// Queues a status report for the history's intake (the status reader's part: it never
  /// waits, and allocates nothing once the queue's entries have room).
  void status(const sollet::TaskInfo& info, std::string_view line);
  /// The next entry of pending_, deferring the job that records it when it is the first.
  Entry& nextEntryLocked();
  /// Records the entries queued, and the end a final status brings; on the intake.
  void recordPending();
  /// Has the end recorded on the intake, after the reports read before it; withoutFinal: the
  /// child ended without a final status.
  void deferEnd(std::uint32_t status, std::string reason, bool withoutFinal = false);
  void end(std::uint32_t status, std::optional<std::string> reason, bool withoutFinal = false);

  history::History& history_;
  const events::BlockIndex index_;
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  events::TaskRecord record_;  ///< Guarded by mutex_.
  /// Whether the end was recorded (or failed to be). Set under mutex_; the intake's jobs read it
  /// without, as only the intake and a failed start (before any report) end a task.
  std::atomic<bool> ended_ = false;
  /// Set by stopping: the reason a cancel or a kill ends the task with. Guarded by mutex_.
  std::optional<std::string> stopReason_;
  /// The last report the status reader handed on, as the Runner's own first status until then,
  /// and when it last changed (nothing: not since the start). Guarded by mutex_.
  sollet::TaskInfo live_{"0", 1, ""};
  std::optional<std::chrono::system_clock::time_point> liveChangedAt_;
  /// Reports and commands queued and not yet taken by the intake: the first pendingCount_
  /// entries (the rest are kept for their room). Guarded by mutex_.
  std::vector<Entry> pending_;
  std::size_t pendingCount_ = 0;
  /// Status reports not queued because Options::maxQueued waited, not yet logged. Guarded by
  /// mutex_.
  std::uint64_t dropped_ = 0;
  /// The entries the intake took last; only the intake uses it.
  std::vector<Entry> taken_;
};

/// Ends the tasks with these ids as status 4 with kInterruptedReason; they are known to have no
/// process left. Failures (a task ended meanwhile) are logged.
void closeInterrupted(history::History& history, const std::vector<std::uint64_t>& taskIds);

}  // namespace recording
