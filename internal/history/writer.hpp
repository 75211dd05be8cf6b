// The history's writer: one thread that commits what the history enqueues, in batches and in
// order, retries while writes fail (what waits for the disk stays bounded), replaces a database
// found damaged, and deletes old tasks a few rows at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "history/task_store.hpp"
#include "result/result.hpp"

namespace history {

/// Document bytes that may wait for the disk while writes fail; beyond them a new task's document
/// is not kept (its record says so).
inline constexpr std::size_t kMaxQueuedDocumentBytes = 64 * 1024 * 1024;
/// Records beyond maxQueued that task records and lifecycle events may still fill while writes
/// fail; beyond them those are dropped too, and counted.
inline constexpr std::size_t kLifecycleRoom = 10'000;
/// Logged once when status events begin to be dropped, until the history catches up.
inline constexpr std::string_view kDroppingLog =
    "dorvane [history queue full] status events are dropped until the history catches up";

class Writer {
 public:
  /// What a new database that replaces a damaged one is to hold: the records of the running
  /// tasks, and the next ids. Called on the writer's thread with none of its locks held.
  using Survivors = std::function<std::pair<std::vector<NewTask>, IdLimits>()>;

  struct Options {
    /// The database, for its replacement.
    std::filesystem::path file;
    /// Newest tasks kept (at least 1).
    std::size_t keepTasks = 1000;
    /// Records waiting while writes fail, beyond which status events are dropped.
    std::size_t maxQueued = 100'000;
    /// Points a task's trail keeps, for a replacement database.
    std::size_t maxTrailPoints = kMaxTrailPoints;
    Survivors survivors;
    /// Called on the writer's thread once a damaged database was replaced: the readers' and the
    /// library's connections are to be closed.
    std::function<void()> replaced;
  };

  /// How an item is queued.
  enum class Priority {
    kStatus,  ///< A status event: dropped while maxQueued wait.
    kSample,  ///< A trail point or a learned station: as kStatus, counted apart.
    kRecord,  ///< A command's event: dropped only beyond kLifecycleRoom more.
    kUrgent,  ///< A task record, a start or an end: as kRecord, and committed at once.
  };

  /// Starts the thread on store.
  Writer(Options options, std::unique_ptr<TaskStore> store);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  /// Commits everything enqueued (or gives up on it once a write fails), then ends the thread.
  ~Writer();

  /// Enqueues item. Never waits for the disk.
  void enqueue(Item item, Priority priority);

  /// Whether a document of this many bytes may still wait for the disk; when not, it is counted
  /// as not kept.
  bool admitDocument(std::size_t bytes);

  /// Waits until everything enqueued before the call is committed and no task beyond the kept
  /// number is left. Fails, without waiting further, when a write fails meanwhile.
  result::Result<void> flush();

 private:
  void loop(std::unique_lock<std::mutex>& lock);
  /// One retention step, without the lock; whether more may follow.
  void retainLocked(std::unique_lock<std::mutex>& lock);
  /// Commits batch, replacing a damaged database first when the store finds one; what failed.
  result::Result<void> commit(const std::vector<Item>& batch);
  /// Moves a damaged database aside and starts a new one holding the running tasks.
  result::Result<void> replace(const std::string& why);
  /// Says once, until the history catches up, that records are being dropped.
  void logDroppingLocked();
  /// After a commit: logs what was dropped meanwhile once the queue has room again.
  void logCaughtUpLocked();

  const Options options_;
  std::unique_ptr<TaskStore> store_;

  std::mutex mutex_;
  /// Wakes the writer: new items, a flush, or the end.
  std::condition_variable wake_;
  /// Wakes flush: a commit, a failed write, or retention done.
  std::condition_variable progress_;
  std::deque<Item> queue_;
  /// Bytes of document text in queue_.
  std::size_t queuedDocumentBytes_ = 0;
  /// Items enqueued and committed since open; queue_ holds those in between. An item's number is
  /// the value of enqueued_ after it was counted.
  std::uint64_t enqueued_ = 0;
  std::uint64_t committed_ = 0;
  /// Number of the last urgent item enqueued: the writer commits at once while it is above
  /// committed_.
  std::uint64_t lastUrgent_ = 0;
  /// When the oldest uncommitted item was enqueued, which starts the batch's window.
  std::chrono::steady_clock::time_point batchStart_;
  std::size_t flushWaiters_ = 0;
  /// Whether the last write failed, and how many writes failed since open.
  bool failing_ = false;
  std::uint64_t failures_ = 0;
  std::string lastFailure_;
  /// Status events dropped because queue_ was full while writes failed, not yet logged; records
  /// (task records, lifecycle events) and documents dropped likewise.
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedRecords_ = 0;
  std::uint64_t droppedDocuments_ = 0;
  std::uint64_t droppedSamples_ = 0;
  /// Whether tasks beyond keepTasks may be left to delete.
  bool retentionDue_ = true;
  /// Whether a failed retention step or a dropped event was logged, so that each is logged once.
  bool retentionFailureLogged_ = false;
  bool droppingLogged_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace history
