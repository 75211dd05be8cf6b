/*
 * Callers put items into a bounded queue under mutex_, and the loop on the writer's thread takes
 * them out in batches and commits them with the mutex released. A failed batch returns to the
 * front of the queue, so order holds across retries. Retention runs one step at a time, and only
 * while the queue is empty, so new items go first. flush compares the running counts of enqueued
 * and committed items to learn when its part is done. After construction store_ is touched by the
 * writer's thread alone, which is why it needs no lock.
 */
#include "history/writer.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "servicelog/servicelog.hpp"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;

/// A batch is committed this long after its first record was enqueued at the latest...
constexpr auto kBatchWindow = std::chrono::milliseconds(50);
/// ...or as soon as it holds this many records.
constexpr std::size_t kBatchSize = 1000;
/// Waits between tries while writes fail.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
// Doubling from 100 ms gives waits of 200, 400, 800, 1600 and 3200 ms, then this cap.
constexpr auto kLastRetry = std::chrono::seconds(5);

}  // namespace

// The thread starts in the body, once the members that loop reads are initialized.
Writer::Writer(Options options, std::unique_ptr<TaskStore> store)
    : options_(std::move(options)), store_(std::move(store)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    loop(lock);
  });
}

// With stopping_ set, loop no longer waits for a batch window or a retry, and leaves remaining
// retention undone.
Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::logDroppingLocked() {
  if (droppingLogged_) return;
  droppingLogged_ = true;
  servicelog::write({kDroppingLog});
}

// With maxQueued 100,000, status events and samples are refused once that many wait, records and
// urgent items only at 110,000. A refused item is not counted in enqueued_, so flush neither waits
// for it nor reports it.
void Writer::enqueue(Item item, Priority priority) {
  std::lock_guard lock(mutex_);
  bool droppable = priority == Priority::kStatus || priority == Priority::kSample;
  std::size_t room = options_.maxQueued + (droppable ? 0 : kLifecycleRoom);
  if (queue_.size() >= room) {
    ++(priority == Priority::kStatus   ? dropped_
       : priority == Priority::kSample ? droppedSamples_
                                       : droppedRecords_);
    logDroppingLocked();
    return;
  }
  if (const auto* added = std::get_if<NewTask>(&item); added && added->document.text) {
    queuedDocumentBytes_ += added->document.text->size();
  }
  bool wasEmpty = queue_.empty();
  if (wasEmpty) batchStart_ = Clock::now();
  queue_.push_back(std::move(item));
  ++enqueued_;
  bool urgent = priority == Priority::kUrgent;
  // If 10 items are committed and the urgent one is number 14, items 11 to 14 go out together;
  // committed_ then reaches 14 and batching resumes.
  if (urgent) lastUrgent_ = enqueued_;
  // The writer sleeps out a batch's window unless something makes it commit at once.
  if (wasEmpty || urgent || queue_.size() == kBatchSize) wake_.notify_one();
}

// Only checks the room: the bytes are added when enqueue accepts the task, and taken off once it
// is committed.
bool Writer::admitDocument(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (queuedDocumentBytes_ + bytes <= kMaxQueuedDocumentBytes) return true;
  ++droppedDocuments_;
  return false;
}

// Items enqueued after the call do not raise the target. While flushWaiters_ is above zero the
// writer skips the batch window. If the work is done, an earlier failure during the wait no longer
// matters.
result::Result<void> Writer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = enqueued_;
  const std::uint64_t failuresBefore = failures_;
  ++flushWaiters_;
  wake_.notify_one();
  auto done = [&] { return committed_ >= target && !retentionDue_; };
  progress_.wait(lock, [&] { return done() || failures_ > failuresBefore || stopping_; });
  --flushWaiters_;
  if (done()) return {};
  if (failures_ > failuresBefore) return result::fail("history write failed: " + lastFailure_);
  return result::fail("history closed before the flush was done");
}

// Enters and leaves with the lock held, but releases it for the database work so that enqueue is
// not blocked. Setting retentionDue_ afterwards loses no request, because only the writer's thread
// changes it.
void Writer::retainLocked(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto step = store_->retentionStep(options_.keepTasks);
  std::string error = step ? std::string() : step.error();
  // The new database holds no old task to delete.
  if (!step && store_->corrupt() && replace(error)) error.clear();
  lock.lock();
  if (!error.empty() && !retentionFailureLogged_) {
    retentionFailureLogged_ = true;
    servicelog::write({"dorvane [history retention failed]", error});
  }
  // After a failure the next new task tries again.
  retentionDue_ = step && *step;
  if (!retentionDue_) progress_.notify_all();
}

result::Result<void> Writer::commit(const std::vector<Item>& batch) {
  auto committed = store_->commit(batch);
  if (committed || !store_->corrupt()) return committed;
  // A corrupt database is handled as at open: moved aside and a new one started, into which the
  // batch then goes at once.
  if (auto replaced = replace(committed.error()); !replaced) {
    return result::fail(committed.error() + "; " + replaced.error());
  }
  return store_->commit(batch);
}

// Must run without mutex_, since it calls back into the owner through survivors and replaced.
// store_ keeps the old store until the replacement has succeeded.
result::Result<void> Writer::replace(const std::string& why) {
  auto [running, next] = options_.survivors();
  auto replacement = TaskStore::replace(options_.file, why, running, next, options_.maxTrailPoints);
  if (!replacement) return result::fail(replacement.error());
  store_ = std::move(*replacement);
  if (options_.replaced) options_.replaced();
  return {};
}

// Waits until the queue is below maxQueued, as otherwise the next status event would be dropped
// and start the logging again.
void Writer::logCaughtUpLocked() {
  if (!(dropped_ || droppedRecords_ || droppedDocuments_ || droppedSamples_) ||
      queue_.size() >= options_.maxQueued) {
    return;
  }
  std::string what = std::to_string(dropped_) + " status events were dropped";
  if (droppedRecords_ || droppedDocuments_) {
    what += " and " + std::to_string(droppedRecords_) + " task records and events and " +
            std::to_string(droppedDocuments_) + " documents not kept";
  }
  if (droppedSamples_) {
    what +=
        " and " + std::to_string(droppedSamples_) + " trail points and learned stations not kept";
  }
  servicelog::write({"dorvane [history caught up]", what});
  dropped_ = droppedRecords_ = droppedDocuments_ = droppedSamples_ = 0;
  droppingLogged_ = false;
}

void Writer::loop(std::unique_lock<std::mutex>& lock) {
  std::chrono::milliseconds retryDelay = kFirstRetry;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      if (retentionDue_ && !failing_) {
        retainLocked(lock);
      } else {
        wake_.wait(lock);
      }
      continue;
    }

    // Gather a batch unless something must be committed now.
    auto now = [&] {
      return stopping_ || flushWaiters_ > 0 || lastUrgent_ > committed_ ||
             queue_.size() >= kBatchSize;
    };
    // batchStart_ is set only when an item enters an empty queue, so items left behind by a full
    // batch may find their window already over and go out at once.
    if (!now()) wake_.wait_until(lock, batchStart_ + kBatchWindow, now);

    std::size_t count = std::min(queue_.size(), kBatchSize);
    std::vector<Item> batch(
        std::make_move_iterator(queue_.begin()),
        std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    auto committed = commit(batch);
    lock.lock();

    if (committed) {
      committed_ += count;
      // The batch still holds its texts because commit takes it as const; the same condition as in
      // enqueue keeps the byte count balanced.
      for (const Item& item : batch) {
        if (const auto* added = std::get_if<NewTask>(&item); added && added->document.text) {
          queuedDocumentBytes_ -= added->document.text->size();
        }
      }
      // A new task may push an old one beyond the kept number; an ended one may now be deleted.
      if (std::any_of(batch.begin(), batch.end(), [](const Item& item) {
            return std::holds_alternative<NewTask>(item) || std::holds_alternative<TaskEnd>(item);
          })) {
        retentionDue_ = true;
      }
      if (failing_) {
        failing_ = false;
        servicelog::write({"dorvane [history writes resumed]"});
      }
      logCaughtUpLocked();
      retryDelay = kFirstRetry;
      progress_.notify_all();
      continue;
    }

    // Failed: the batch goes back to the front, in order, and is tried again later.
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    // Counts each failed try, retries included, so a flush that begins during an outage fails at
    // the next try.
    ++failures_;
    lastFailure_ = committed.error();
    progress_.notify_all();
    if (!failing_) {
      failing_ = true;
      servicelog::write(
          {"dorvane [history write failed] retrying; records wait in memory:", committed.error()});
    }
    if (stopping_) {
      servicelog::write({"dorvane [history closed]", std::to_string(queue_.size()),
                         "records were not written:", committed.error()});
      queue_.clear();
      queuedDocumentBytes_ = 0;
      return;
    }
    // Only stopping_ ends this wait early; new items and flushes do not shorten it.
    wake_.wait_for(lock, retryDelay, [&] { return stopping_; });
    retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, kLastRetry);
  }
}

}  // namespace history
