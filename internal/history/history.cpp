/*
 * Gives tasks and events their ids, seqs and times under one mutex, hands the records to a writer
 * queue and reads them back through separate connections. startTask, endTask and append take a
 * seq, enqueue and publish inside one locked section, so the queue and the live feed both get
 * events in seq order. Reads skip that mutex and see what is committed, so an event already
 * published may be missing from them until flush. Library and map saves bypass the writer.
 * running_ holds the tasks not yet ended, which endTask checks against and a replacement database
 * is given.
 */
#include "history/history.hpp"

#include <algorithm>
#include <utility>

#include "statedir/state_dir.hpp"

namespace history {

result::Result<std::unique_ptr<History>> History::open(Options options) {
  options.keepTasks = std::max<std::size_t>(options.keepTasks, 1);
  if (auto made = statedir::makePrivateDirectories(options.stateDir); !made) {
    return result::fail(made.error());
  }
  std::filesystem::path file = options.stateDir / kFileName;
  options.maxTrailPoints = std::max<std::size_t>(options.maxTrailPoints, 2);
  auto opened = TaskStore::open(file, options.maxTrailPoints);
  if (!opened) return result::fail(opened.error());
  // The store has to be opened first: its seed carries the next seq and task id as the database
  // knows them, which the issuer needs.
  auto ids = IdIssuer::open(options.stateDir, {opened->seed.nextSeq, opened->seed.nextTaskId});
  if (!ids) return result::fail(ids.error());
  return std::unique_ptr<History>(
      new History(std::move(options), std::move(file), std::move(*opened), std::move(*ids)));
}

// The stores take file_, not the parameter, which has been moved from by then; file_ is declared
// before them and so is already set.
History::History(Options options, std::filesystem::path file, TaskStore::Opened opened,
                 IdIssuer ids)
    : options_(std::move(options)),
      file_(std::move(file)),
      runningAtOpen_(std::move(opened.seed.running)),
      ids_(std::move(ids)),
      readers_(file_),
      library_(file_),
      map_(file_),
      mapSet_(opened.seed.mapSet) {
  // Tasks still marked running go back into running_, so that endTask accepts their ids. Their
  // document entry holds an error instead of a text.
  for (const auto& task : runningAtOpen_) {
    running_.emplace(
        task.id,
        NewTask{task, events::TaskDocument{std::nullopt,
                                           "the document was not read back from the history"}});
  }
  Writer::Options writing{
      .file = file_,
      .keepTasks = options_.keepTasks,
      .maxQueued = options_.maxQueued,
      .maxTrailPoints = options_.maxTrailPoints,
      .survivors =
          [this] {
            // Takes mutex_ itself, while startTask, endTask and append call enqueue with it held:
            // run from inside such a call, this would deadlock.
            std::lock_guard lock(mutex_);
            std::vector<NewTask> running;
            for (const auto& [id, task] : running_) running.push_back(task);
            return std::pair(std::move(running), ids_.next());
          },
      .replaced =
          [this] {
            readers_.reset();
            library_.reset();
            // The map was in the file moved aside.
            map_.reset();
            mapSet_ = false;
            ++mapChanges_;
          },
  };
  // Created last, because its callbacks capture this and use running_, ids_ and the stores.
  writer_ = std::make_unique<Writer>(std::move(writing), std::move(opened.store));
}

History::~History() {
  // The order matters: intake jobs enqueue to the writer, so they stop first; the writer goes
  // next, while the members its callbacks use still exist; the reservation is trimmed after both,
  // when neither can take another id.
  intake_.stop();
  writer_.reset();
  trimReservation();
}

void History::trimReservation() {
  std::lock_guard lock(mutex_);
  ids_.trim();
}

void History::defer(std::function<void()> job) { intake_.defer(std::move(job)); }

void History::publishLocked(const events::Event& event) const {
  if (options_.published) options_.published(event);
}

events::Event History::startTask(events::TaskRecord task, events::TaskDocument document) {
  // The events of an earlier task that are still on their way come before this one's.
  intake_.wait();
  // Locked only after the wait: deferred jobs may call append, which needs this mutex, so waiting
  // with it held could never end.
  std::lock_guard lock(mutex_);
  // A text of exactly 16777216 bytes is kept; one byte more and it is replaced by an error naming
  // its size and the 16 MiB limit.
  if (document.text && document.text->size() > events::kMaxDocumentBytes) {
    document.error = "the task document of " + std::to_string(document.text->size()) +
                     " bytes is larger than the " +
                     std::to_string(events::kMaxDocumentBytes / (1024 * 1024)) + " MiB kept";
    document.text.reset();
  }
  // Leaves exactly one of text and error set, whatever the caller passed: a text wins over an
  // error given with it.
  if (document.text) {
    document.error.reset();
  } else if (!document.error) {
    document.error = "no task document was given";
  }
  if (document.text && !writer_->admitDocument(document.text->size())) {
    // Writes have failed for long: what waits for the disk stays bounded.
    document.text.reset();
    document.error = "the task document was not kept: the history could not be written";
  }
  task.documentError = document.error;
  task.endedAt.reset();
  task.status.reset();
  task.reason.reset();

  task.id = ids_.takeTaskId();
  task.startedAt = nowLocked();
  events::Event started;
  started.seq = ids_.takeSeq();
  started.time = task.startedAt;
  started.taskId = task.id;
  started.kind = events::Kind::kStarted;
  NewTask added{std::move(task), std::move(document)};
  // running_ gets a copy, since the next line moves added away. The task's record is enqueued
  // ahead of its started event.
  running_.insert_or_assign(added.task.id, added);
  writer_->enqueue(std::move(added), Writer::Priority::kUrgent);
  writer_->enqueue(started, Writer::Priority::kUrgent);
  publishLocked(started);
  return started;
}

result::Result<events::Event> History::endTask(std::uint64_t taskId, std::uint32_t status,
                                               std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  // Erasing is both the check and the change, so a second end for the same id fails and takes no
  // seq.
  if (!running_.erase(taskId)) {
    return result::fail("end task " + std::to_string(taskId) + ": no such task is running");
  }
  events::Event ended;
  ended.seq = ids_.takeSeq();
  ended.time = nowLocked();
  ended.taskId = taskId;
  ended.kind = events::Kind::kEnded;
  ended.status = status;
  ended.reason = reason;
  // Enqueued ahead of the end, so the last point belongs to the trail before the task is over. A
  // pose of another task is left alone.
  if (trailEnd_ && trailEnd_->taskId == taskId) {
    writer_->enqueue(std::move(*trailEnd_), Writer::Priority::kSample);
    trailEnd_.reset();
  }
  writer_->enqueue(TaskEnd{taskId, ended.time, status, std::move(reason)},
                   Writer::Priority::kUrgent);
  writer_->enqueue(ended, Writer::Priority::kUrgent);
  publishLocked(ended);
  return ended;
}

std::string History::nowLocked() {
  using namespace std::chrono;
  // For 07:40:01.123, second is 07:40:01 and millis becomes 123. Rounding down keeps millis within
  // 0 to 999, so three digits are enough.
  auto now = floor<milliseconds>(system_clock::now());
  auto second = floor<seconds>(now);
  // formatTime's text, its seconds formatted once a second: a flood of status events would
  // otherwise spend a good part of their time in gmtime and snprintf.
  if (second != timeSecond_ || timePrefix_.empty()) {
    // Also reached on the first call, when the prefix is still empty.
    timeSecond_ = second;
    std::string whole = events::formatTime(second);
    timePrefix_ = whole.substr(0, whole.size() - 4);  // without "000Z"
  }
  auto millis = static_cast<int>((now - second).count());
  std::string text;
  text.reserve(timePrefix_.size() + 4);
  text += timePrefix_;
  // Padded with zeros by hand: 7 gives "007".
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

events::Event History::append(events::Event event) {
  std::lock_guard lock(mutex_);
  event.seq = ids_.takeSeq();
  event.time = nowLocked();
  publishLocked(event);
  writer_->enqueue(event, event.kind == events::Kind::kStatus ? Writer::Priority::kStatus
                                                              : Writer::Priority::kRecord);
  return event;
}

std::uint64_t History::lastSeq() const {
  std::lock_guard lock(mutex_);
  // Counts seqs as they are handed out, so this one may not be committed yet. With 1 as the next
  // seq the result is 0.
  return ids_.next().seq - 1;
}

result::Result<void> History::flush() {
  // Deferred jobs may still enqueue records, so they finish before the writer is flushed.
  intake_.wait();
  return writer_->flush();
}

result::Result<LibrarySave> History::saveLibrary(const std::string& name, const std::string& text,
                                                 bool valid) {
  return library_.save(name, text, valid, events::formatTime(std::chrono::system_clock::now()));
}

result::Result<std::uint64_t> History::deleteLibrary(const std::string& name) {
  return library_.remove(name);
}

result::Result<std::vector<LibraryVersion>> History::libraryEntries() const {
  return readers_.libraryEntries();
}

result::Result<std::vector<LibraryVersion>> History::libraryVersions(
    const std::string& name) const {
  return readers_.libraryVersions(name);
}

result::Result<std::optional<LibraryDocument>> History::libraryDocument(
    const std::string& name, std::optional<std::uint64_t> version) const {
  return readers_.libraryDocument(name, version);
}

void History::addTrailPoint(TrailPoint point) {
  // No seq is taken here, so mutex_ is not needed.
  writer_->enqueue(std::move(point), Writer::Priority::kSample);
}

void History::setTrailEnd(std::optional<TrailPoint> point) {
  std::lock_guard lock(mutex_);
  trailEnd_ = std::move(point);
}

result::Result<std::vector<TrailPoint>> History::trail(std::uint64_t taskId) const {
  return readers_.trail(taskId);
}

void History::learnStation(LearnedStation station) {
  writer_->enqueue(std::move(station), Writer::Priority::kSample);
}

result::Result<void> History::putMap(const RobotMap& map) {
  auto put = map_.put(map);
  if (put) {
    // Changed only after a successful save. The flag is set before the counter rises, so a reader
    // that sees the new count and then loads the flag does not get the old one.
    mapSet_ = true;
    ++mapChanges_;
  }
  return put;
}

result::Result<void> History::clearMap() {
  auto cleared = map_.clear();
  if (cleared) {
    mapSet_ = false;
    ++mapChanges_;
  }
  return cleared;
}

result::Result<RobotMap> History::map() const { return readers_.map(); }

result::Result<std::vector<events::TaskRecord>> History::tasks(
    std::size_t limit, std::optional<std::uint64_t> before) const {
  return readers_.tasks(limit, before);
}

result::Result<std::optional<events::TaskRecord>> History::task(std::uint64_t id) const {
  return readers_.task(id);
}

result::Result<std::optional<events::TaskDocument>> History::document(std::uint64_t taskId) const {
  return readers_.document(taskId);
}

result::Result<std::vector<events::Event>> History::taskEvents(std::uint64_t taskId,
                                                               std::uint64_t afterSeq,
                                                               std::size_t limit) const {
  return readers_.taskEvents(taskId, afterSeq, limit);
}

result::Result<std::vector<events::Event>> History::events(std::uint64_t afterSeq,
                                                           std::size_t limit) const {
  return readers_.events(afterSeq, limit);
}

}  // namespace history
