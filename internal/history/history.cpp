#include "history/history.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "servicelog/servicelog.hpp"
#include "statedir/state_dir.hpp"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;

/// A batch is committed this long after its first record was enqueued at the latest...
constexpr auto kBatchWindow = std::chrono::milliseconds(50);
/// ...or as soon as it holds this many records.
constexpr std::size_t kBatchSize = 1000;
/// Waits between tries while writes fail.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::seconds(5);
/// How long the intake thread lets jobs gather after running some: under a flood of status
/// reports it then wakes a thousand times a second, not once a report.
constexpr auto kIntakeGap = std::chrono::milliseconds(1);

}  // namespace

result::Result<std::unique_ptr<History>> History::open(Options options) {
  options.keepTasks = std::max<std::size_t>(options.keepTasks, 1);
  if (auto made = statedir::makePrivateDirectories(options.stateDir); !made) {
    return result::fail(made.error());
  }
  std::filesystem::path file = options.stateDir / kFileName;

  std::unique_ptr<Store> writer;
  Store::Seed seed;
  for (bool retried = false;; retried = true) {
    if (auto made = statedir::makePrivateFile(file); !made) return result::fail(made.error());
    try {
      writer = Store::open(file);
      seed = writer->seed();
      break;
    } catch (const SQLite::Exception& e) {
      writer.reset();
      if (retried || !isCorrupt(e)) return result::fail("open " + file.string() + ": " + e.what());
      auto aside = moveAside(file);
      if (!aside)
        return result::fail("open " + file.string() + ": " + e.what() + "; " + aside.error());
      servicelog::write({"dorvane [history file corrupt]", file.string(), "moved to",
                         aside->string(), "and a new one started:", e.what()});
    }
  }

  auto reservation = Reservation::open(options.stateDir);
  if (!reservation) return result::fail(reservation.error());
  IdLimits next{seed.nextSeq, seed.nextTaskId};
  bool holdsRecords = next.seq > 1 || next.taskId > 1;
  std::string_view lost;
  switch (reservation->found()) {
    case Reservation::Found::kValid:
      next.seq = std::max(next.seq, reservation->limits().seq);
      next.taskId = std::max(next.taskId, reservation->limits().taskId);
      break;
    case Reservation::Found::kDamaged:
      lost = "damaged";
      break;
    case Reservation::Found::kMissing:
      if (holdsRecords) lost = "missing";
      break;
  }
  if (!lost.empty()) {
    next.seq += kLostSeqJump;
    next.taskId += kLostTaskIdJump;
    servicelog::write({"dorvane [history ids]", (options.stateDir / kReservationFileName).string(),
                       "was", std::string(lost) + ":", "seqs go on from", std::to_string(next.seq),
                       "and task ids from", std::to_string(next.taskId)});
  }
  IdLimits reserved{next.seq + kSeqBlock, next.taskId + kTaskIdBlock};
  if (auto written = reservation->write(reserved); !written) {
    return result::fail(written.error());
  }

  std::unique_ptr<History> history(
      new History(std::move(options), file, std::move(writer), std::move(*reservation)));
  history->nextTaskId_ = next.taskId;
  history->nextSeq_ = next.seq;
  history->reserved_ = reserved;
  for (const auto& task : seed.running) {
    history->running_.emplace(
        task.id,
        NewTask{task, events::TaskDocument{std::nullopt,
                                           "the document was not read back from the history"}});
  }
  history->runningAtOpen_ = std::move(seed.running);
  history->thread_ = std::thread([h = history.get()] { h->writerLoop(); });
  history->intakeThread_ = std::thread([h = history.get()] { h->intakeLoop(); });
  return history;
}

History::History(Options options, std::filesystem::path file, std::unique_ptr<Store> writer,
                 Reservation reservation)
    : options_(std::move(options)),
      file_(std::move(file)),
      reservation_(std::move(reservation)),
      writer_(std::move(writer)),
      readers_(std::make_unique<ReadPool>(file_)),
      library_(std::make_unique<LibraryWriter>(file_)) {}

History::~History() {
  {
    std::lock_guard lock(intakeMutex_);
    intakeStopping_ = true;
  }
  intakeWake_.notify_one();
  if (intakeThread_.joinable()) intakeThread_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  trimReservation();
}

void History::trimReservation() {
  std::lock_guard lock(mutex_);
  // Nothing at or above the next ids was handed out: the next start goes on from them, without
  // skipping the rest of the block.
  reserved_ = {nextSeq_, nextTaskId_};
  if (auto written = reservation_.write(reserved_); !written) {
    servicelog::write({"dorvane [history ids]", written.error()});
  }
}

std::uint64_t History::takeSeqLocked() {
  if (nextSeq_ >= reserved_.seq) reserveLocked({nextSeq_, nextTaskId_});
  return nextSeq_++;
}

std::uint64_t History::takeTaskIdLocked() {
  if (nextTaskId_ >= reserved_.taskId) reserveLocked({nextSeq_, nextTaskId_});
  return nextTaskId_++;
}

void History::reserveLocked(IdLimits next) {
  IdLimits limits = reserved_;
  if (next.seq >= limits.seq) limits.seq = next.seq + kSeqBlock;
  if (next.taskId >= limits.taskId) limits.taskId = next.taskId + kTaskIdBlock;
  // Ids go on being handed out when the file cannot be written (the live feed must not stop);
  // the database's counters then are all a restart has to go by.
  reserved_ = limits;
  if (auto written = reservation_.write(limits); !written) {
    if (!reservationFailureLogged_) {
      reservationFailureLogged_ = true;
      servicelog::write({"dorvane [history ids not reserved]", written.error()});
    }
  } else {
    reservationFailureLogged_ = false;
  }
}

void History::logDroppingLocked() {
  if (droppingLogged_) return;
  droppingLogged_ = true;
  servicelog::write({kDroppingLog});
}

void History::enqueueLocked(Item item, bool urgent) {
  if (queue_.size() >= options_.maxQueued + kLifecycleRoom) {
    ++droppedRecords_;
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
  if (urgent) lastUrgent_ = enqueued_;
  // The writer sleeps out a batch's window unless something makes it commit at once.
  if (wasEmpty || urgent || queue_.size() == kBatchSize) wake_.notify_one();
}

void History::defer(std::function<void()> job) {
  std::lock_guard lock(intakeMutex_);
  intake_.push_back(std::move(job));
  ++deferred_;
  if (intake_.size() == 1) intakeWake_.notify_one();
}

void History::intakeLoop() {
  std::unique_lock lock(intakeMutex_);
  for (;;) {
    intakeWake_.wait(lock, [&] { return !intake_.empty() || intakeStopping_; });
    if (intake_.empty()) return;
    std::deque<std::function<void()>> jobs;
    jobs.swap(intake_);
    lock.unlock();
    for (auto& job : jobs) job();
    lock.lock();
    ran_ += jobs.size();
    intakeRan_.notify_all();
    if (!intakeStopping_) {
      lock.unlock();
      std::this_thread::sleep_for(kIntakeGap);
      lock.lock();
    }
  }
}

void History::waitForIntake() {
  std::unique_lock lock(intakeMutex_);
  const std::uint64_t target = deferred_;
  intakeRan_.wait(lock, [&] { return ran_ >= target; });
}

void History::publishLocked(const events::Event& event) const {
  if (options_.published) options_.published(event);
}

events::Event History::startTask(events::TaskRecord task, events::TaskDocument document) {
  // The events of an earlier task that are still on their way come before this one's.
  waitForIntake();
  std::lock_guard lock(mutex_);
  if (document.text && document.text->size() > events::kMaxDocumentBytes) {
    document.error = "the task document of " + std::to_string(document.text->size()) +
                     " bytes is larger than the " +
                     std::to_string(events::kMaxDocumentBytes / (1024 * 1024)) + " MiB kept";
    document.text.reset();
  }
  if (document.text) {
    document.error.reset();
  } else if (!document.error) {
    document.error = "no task document was given";
  }
  if (document.text && queuedDocumentBytes_ + document.text->size() > kMaxQueuedDocumentBytes) {
    // Writes have failed for long: what waits for the disk stays bounded.
    document.text.reset();
    document.error = "the task document was not kept: the history could not be written";
    ++droppedDocuments_;
  }
  task.documentError = document.error;
  task.endedAt.reset();
  task.status.reset();
  task.reason.reset();

  task.id = takeTaskIdLocked();
  task.startedAt = nowLocked();
  events::Event started;
  started.seq = takeSeqLocked();
  started.time = task.startedAt;
  started.taskId = task.id;
  started.kind = events::Kind::kStarted;
  NewTask added{std::move(task), std::move(document)};
  running_.insert_or_assign(added.task.id, added);
  enqueueLocked(std::move(added), true);
  enqueueLocked(started, true);
  publishLocked(started);
  return started;
}

result::Result<events::Event> History::endTask(std::uint64_t taskId, std::uint32_t status,
                                               std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  if (!running_.erase(taskId)) {
    return result::fail("end task " + std::to_string(taskId) + ": no such task is running");
  }
  events::Event ended;
  ended.seq = takeSeqLocked();
  ended.time = nowLocked();
  ended.taskId = taskId;
  ended.kind = events::Kind::kEnded;
  ended.status = status;
  ended.reason = reason;
  enqueueLocked(TaskEnd{taskId, ended.time, status, std::move(reason)}, true);
  enqueueLocked(ended, true);
  publishLocked(ended);
  return ended;
}

std::string History::nowLocked() {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  auto second = floor<seconds>(now);
  // formatTime's text, its seconds formatted once a second: a flood of status events would
  // otherwise spend a good part of their time in gmtime and snprintf.
  if (second != timeSecond_ || timePrefix_.empty()) {
    timeSecond_ = second;
    std::string whole = events::formatTime(second);
    timePrefix_ = whole.substr(0, whole.size() - 4);  // without "000Z"
  }
  auto millis = static_cast<int>((now - second).count());
  std::string text;
  text.reserve(timePrefix_.size() + 4);
  text += timePrefix_;
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

events::Event History::append(events::Event event) {
  std::lock_guard lock(mutex_);
  event.seq = takeSeqLocked();
  event.time = nowLocked();
  publishLocked(event);
  if (queue_.size() >= options_.maxQueued && event.kind == events::Kind::kStatus) {
    ++dropped_;
    logDroppingLocked();
    return event;
  }
  enqueueLocked(event, false);
  return event;
}

std::uint64_t History::lastSeq() const {
  std::lock_guard lock(mutex_);
  return nextSeq_ - 1;
}

result::Result<void> History::flush() {
  waitForIntake();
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

void History::writerLoop() {
  std::unique_lock lock(mutex_);
  std::chrono::milliseconds retryDelay = kFirstRetry;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      if (retentionDue_ && !failing_) {
        lock.unlock();
        bool more = false;
        std::string error;
        try {
          more = writer_->retentionStep(options_.keepTasks);
        } catch (const SQLite::Exception& e) {
          error = e.what();
          if (isCorrupt(e)) {
            // The new database holds no old task to delete.
            if (auto replaced = replaceCorrupt(error); replaced) error.clear();
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        lock.lock();
        if (!error.empty() && !retentionFailureLogged_) {
          retentionFailureLogged_ = true;
          servicelog::write({"dorvane [history retention failed]", error});
        }
        // After a failure the next new task tries again.
        retentionDue_ = more;
        if (!more) progress_.notify_all();
        continue;
      }
      wake_.wait(lock);
      continue;
    }

    // Gather a batch unless something must be committed now.
    auto now = [&] {
      return stopping_ || flushWaiters_ > 0 || lastUrgent_ > committed_ ||
             queue_.size() >= kBatchSize;
    };
    if (!now()) wake_.wait_until(lock, batchStart_ + kBatchWindow, now);

    std::size_t count = std::min(queue_.size(), kBatchSize);
    std::vector<Item> batch(
        std::make_move_iterator(queue_.begin()),
        std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    std::string error;
    bool corrupt = false;
    try {
      writer_->commit(batch);
    } catch (const SQLite::Exception& e) {
      error = e.what();
      corrupt = isCorrupt(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A corrupt database is handled as at open: moved aside and a new one started, into which
    // the batch then goes at once.
    if (corrupt) {
      if (auto replaced = replaceCorrupt(error); replaced) {
        try {
          writer_->commit(batch);
          error.clear();
        } catch (const std::exception& e) {
          error = e.what();
        }
      } else {
        error += "; " + replaced.error();
      }
    }
    lock.lock();

    if (error.empty()) {
      committed_ += count;
      for (const Item& item : batch) {
        if (const auto* added = std::get_if<NewTask>(&item); added && added->document.text) {
          queuedDocumentBytes_ -= added->document.text->size();
        }
      }
      // A new task may push an old one beyond the kept number; an ended one may now be deleted.
      if (std::any_of(batch.begin(), batch.end(), [](const Item& item) {
            return !std::holds_alternative<events::Event>(item);
          })) {
        retentionDue_ = true;
      }
      if (failing_) {
        failing_ = false;
        servicelog::write({"dorvane [history writes resumed]"});
      }
      if ((dropped_ || droppedRecords_ || droppedDocuments_) &&
          queue_.size() < options_.maxQueued) {
        if (droppedRecords_ || droppedDocuments_) {
          servicelog::write({"dorvane [history caught up]", std::to_string(dropped_),
                             "status events were dropped and", std::to_string(droppedRecords_),
                             "task records and events and", std::to_string(droppedDocuments_),
                             "documents not kept"});
        } else {
          servicelog::write({"dorvane [history caught up]", std::to_string(dropped_),
                             "status events were dropped"});
        }
        dropped_ = droppedRecords_ = droppedDocuments_ = 0;
        droppingLogged_ = false;
      }
      retryDelay = kFirstRetry;
      progress_.notify_all();
      continue;
    }

    // Failed: the batch goes back to the front, in order, and is tried again later.
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    ++failures_;
    lastFailure_ = error;
    progress_.notify_all();
    if (!failing_) {
      failing_ = true;
      servicelog::write(
          {"dorvane [history write failed] retrying; records wait in memory:", error});
    }
    if (stopping_) {
      servicelog::write({"dorvane [history closed]", std::to_string(queue_.size()),
                         "records were not written:", error});
      queue_.clear();
      queuedDocumentBytes_ = 0;
      return;
    }
    wake_.wait_for(lock, retryDelay, [&] { return stopping_; });
    retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, kLastRetry);
  }
}

result::Result<void> History::replaceCorrupt(const std::string& why) {
  auto aside = moveAside(file_);
  if (!aside) return result::fail(aside.error());
  std::unique_ptr<Store> replacement;
  try {
    if (auto made = statedir::makePrivateFile(file_); !made) return result::fail(made.error());
    replacement = Store::open(file_);
    std::vector<NewTask> running;
    IdLimits next;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, task] : running_) running.push_back(task);
      next = {nextSeq_, nextTaskId_};
    }
    replacement->restore(running, next);
  } catch (const std::exception& e) {
    return result::fail("open " + file_.string() + ": " + e.what());
  }
  writer_ = std::move(replacement);
  readers_->reset();
  library_->reset();
  servicelog::write({"dorvane [history file corrupt]", file_.string(), "moved to", aside->string(),
                     "and a new one started:", why});
  return {};
}

template <class Read>
auto History::read(Read read) const -> result::Result<decltype(read())> {
  try {
    return read();
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

result::Result<LibrarySave> History::saveLibrary(const std::string& name, const std::string& text,
                                                 bool valid) {
  try {
    return library_->save(name, text, valid, events::formatTime(std::chrono::system_clock::now()));
  } catch (const std::exception& e) {
    return result::fail("save library entry " + name + " in " + file_.string() + ": " + e.what());
  }
}

result::Result<std::uint64_t> History::deleteLibrary(const std::string& name) {
  try {
    return library_->remove(name);
  } catch (const std::exception& e) {
    return result::fail("delete library entry " + name + " in " + file_.string() + ": " + e.what());
  }
}

result::Result<std::vector<LibraryVersion>> History::libraryEntries() const {
  return read([&] { return readers_->libraryEntries(); });
}

result::Result<std::vector<LibraryVersion>> History::libraryVersions(
    const std::string& name) const {
  return read([&] { return readers_->libraryVersions(name); });
}

result::Result<std::optional<LibraryDocument>> History::libraryDocument(
    const std::string& name, std::optional<std::uint64_t> version) const {
  return read([&] { return readers_->libraryDocument(name, version); });
}

result::Result<std::vector<events::TaskRecord>> History::tasks(
    std::size_t limit, std::optional<std::uint64_t> before) const {
  return read([&] { return readers_->tasks(limit, before); });
}

result::Result<std::optional<events::TaskRecord>> History::task(std::uint64_t id) const {
  return read([&] { return readers_->task(id); });
}

result::Result<std::optional<events::TaskDocument>> History::document(std::uint64_t taskId) const {
  return read([&] { return readers_->document(taskId); });
}

result::Result<std::vector<events::Event>> History::taskEvents(std::uint64_t taskId,
                                                               std::uint64_t afterSeq,
                                                               std::size_t limit) const {
  return read([&] { return readers_->taskEvents(taskId, afterSeq, limit); });
}

result::Result<std::vector<events::Event>> History::events(std::uint64_t afterSeq,
                                                           std::size_t limit) const {
  return read([&] { return readers_->events(afterSeq, limit); });
}

}  // namespace history
