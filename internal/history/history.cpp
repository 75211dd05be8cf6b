#include "history/history.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "servicelog/servicelog.hpp"
#include "statedir/state_dir.hpp"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;

/// A batch is committed this long after its first record was enqueued at the latest...
constexpr auto kBatchWindow = std::chrono::milliseconds(50);
/// ...or as soon as it holds this many records.
constexpr std::size_t kBatchSize = 1000;
/// Events deleted per retention step: small enough that a step never holds the write lock long.
constexpr int kRetentionRows = 500;
/// Waits between tries while writes fail.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::seconds(5);
/// How long the intake thread lets jobs gather after running some: under a flood of status
/// reports it then wakes a thousand times a second, not once a report.
constexpr auto kIntakeGap = std::chrono::milliseconds(1);
/// How long a connection waits for another's lock (a checkpoint, the writer's commit).
constexpr int kBusyTimeoutMs = 5000;
/// The page cache of each connection, in KiB (SQLite's "PRAGMA cache_size" with a minus): the
/// history's writes append and its reads are small, so a little is enough, and the service's
/// memory stays flat as the database grows rather than filling SQLite's default 2 MiB each.
constexpr int kCacheKiB = 512;
/// The version of the schema below, in the database's user_version.
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  task_name TEXT NOT NULL,
  label TEXT,
  source TEXT NOT NULL,
  args TEXT NOT NULL,
  submitted_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  status INTEGER,
  reason TEXT
);
CREATE INDEX IF NOT EXISTS tasks_running ON tasks (id) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS documents (
  task_id INTEGER PRIMARY KEY,
  text TEXT,
  error TEXT
);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  time TEXT NOT NULL,
  kind TEXT NOT NULL,
  status INTEGER,
  block_navigation TEXT,
  log TEXT,
  block_path TEXT,
  reason TEXT,
  client TEXT
);
CREATE INDEX IF NOT EXISTS events_by_task ON events (task_id, seq);
CREATE TABLE IF NOT EXISTS counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
)sql";

constexpr const char* kTaskColumns =
    "SELECT t.id, t.task_name, t.label, t.source, t.args, t.submitted_at, t.started_at, "
    "t.ended_at, t.status, t.reason, d.error FROM tasks t LEFT JOIN documents d ON d.task_id = "
    "t.id ";

constexpr const char* kEventColumns =
    "SELECT seq, task_id, time, kind, status, block_navigation, log, block_path, reason, client "
    "FROM events ";

std::int64_t toInt64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

/// A row count for LIMIT: SQLite's integers are signed.
std::int64_t sqlLimit(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

void bindText(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    statement.bind(index, *text);
  } else {
    statement.bind(index);
  }
}

std::optional<std::string> optionalText(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

/// The args as written by jsontext: an object (integer literals beyond 64 bits kept) or null.
nlohmann::json parseArgs(const std::string& text) {
  nlohmann::json args = nlohmann::json::object();
  auto read = jsontext::readObject(
      text, true, [](std::string_view) { return true; },
      [&](std::string_view key, nlohmann::json value) -> result::Result<void> {
        args[std::string(key)] = std::move(value);
        return {};
      });
  return read ? args : nlohmann::json(nullptr);
}

events::TaskRecord readTask(const SQLite::Statement& row) {
  events::TaskRecord task;
  task.id = static_cast<std::uint64_t>(row.getColumn(0).getInt64());
  task.taskName = row.getColumn(1).getString();
  task.label = optionalText(row.getColumn(2));
  task.source = events::sourceFromName(row.getColumn(3).getString()).value_or(events::Source::File);
  task.args = parseArgs(row.getColumn(4).getString());
  task.submittedAt = row.getColumn(5).getString();
  task.startedAt = row.getColumn(6).getString();
  task.endedAt = optionalText(row.getColumn(7));
  if (!row.getColumn(8).isNull()) {
    task.status = static_cast<std::uint32_t>(row.getColumn(8).getInt64());
  }
  task.reason = optionalText(row.getColumn(9));
  task.documentError = optionalText(row.getColumn(10));
  return task;
}

std::string blockPathText(const events::BlockPath& path) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : path) names.push_back(name ? nlohmann::json(*name) : nullptr);
  return jsontext::toJson(names);
}

events::BlockPath parseBlockPath(const std::string& text) {
  events::BlockPath path;
  auto names = nlohmann::json::parse(text, nullptr, false);
  if (!names.is_array()) return path;
  for (const auto& name : names) {
    path.push_back(name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt);
  }
  return path;
}

events::Event readEvent(const SQLite::Statement& row) {
  events::Event event;
  event.seq = static_cast<std::uint64_t>(row.getColumn(0).getInt64());
  event.taskId = static_cast<std::uint64_t>(row.getColumn(1).getInt64());
  event.time = row.getColumn(2).getString();
  event.kind = events::kindFromName(row.getColumn(3).getString()).value_or(events::Kind::Status);
  event.status = static_cast<std::uint32_t>(row.getColumn(4).getInt64());
  event.blockNavigation = row.getColumn(5).getString();
  event.log = optionalText(row.getColumn(6));
  if (!row.getColumn(7).isNull()) event.blockPath = parseBlockPath(row.getColumn(7).getString());
  event.reason = optionalText(row.getColumn(8));
  event.client = row.getColumn(9).getString();
  return event;
}

/// The UTC time as it goes into the name of a file moved aside: "20261216T074001.123Z".
std::string fileTimeStamp() {
  std::string text = events::formatTime(std::chrono::system_clock::now());
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

/// Whether an error of SQLite means that the file is no database, or a damaged one.
bool isCorrupt(const SQLite::Exception& e) {
  int code = e.getErrorCode() & 0xff;  // the primary code of an extended one
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

/// Renames a damaged database, with its write-ahead log, out of the way of a new one.
result::Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".corrupt-" + fileTimeStamp();
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) return result::fail("rename " + file.string() + ": " + ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = file;
    side += suffix;
    std::filesystem::path sideAside = aside;
    sideAside += suffix;
    if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, sideAside, ec);
  }
  return aside;
}

}  // namespace

/// The writer connection and its statements; used by open and then by the writer thread only.
class History::Writer {
 public:
  /// What the database holds that the History starts from.
  struct Seed {
    std::uint64_t nextTaskId = 1;
    std::uint64_t nextSeq = 1;
    std::vector<events::TaskRecord> running;
  };

  /// Opens file, creating it and the schema; throws SQLite::Exception.
  explicit Writer(const std::filesystem::path& file)
      : db_(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs) {
    db_.exec("PRAGMA journal_mode = WAL");
    // With the write-ahead log, NORMAL loses at most the last commits on power loss, never
    // consistency; every commit waiting for the disk would cost each batch a sync.
    db_.exec("PRAGMA synchronous = NORMAL");
    db_.exec("PRAGMA cache_size = -" + std::to_string(kCacheKiB));
    SQLite::Statement version(db_, "PRAGMA user_version");
    version.executeStep();
    int found = version.getColumn(0).getInt();
    if (found > kSchemaVersion) {
      throw SQLite::Exception("schema version " + std::to_string(found) +
                              " is newer than this service's " + std::to_string(kSchemaVersion));
    }
    SQLite::Transaction schema(db_);
    db_.exec(kSchema);
    db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    schema.commit();

    // A task's record is written again into a database that replaces a corrupt one.
    insertTask_.emplace(
        db_,
        "INSERT OR REPLACE INTO tasks (id, task_name, label, source, args, submitted_at, "
        "started_at, ended_at, status, reason) VALUES (?,?,?,?,?,?,?,?,?,?)");
    insertDocument_.emplace(
        db_, "INSERT OR REPLACE INTO documents (task_id, text, error) VALUES (?,?,?)");
    endTask_.emplace(db_, "UPDATE tasks SET ended_at = ?, status = ?, reason = ? WHERE id = ?");
    insertEvent_.emplace(db_,
                         "INSERT INTO events (seq, task_id, time, kind, status, block_navigation, "
                         "log, block_path, reason, client) VALUES (?,?,?,?,?,?,?,?,?,?)");
    raiseCounter_.emplace(db_,
                          "INSERT INTO counters (name, value) VALUES (?, ?) ON CONFLICT (name) "
                          "DO UPDATE SET value = max(value, excluded.value)");
  }

  Seed seed() {
    Seed seed;
    SQLite::Statement next(db_,
                           "SELECT (SELECT coalesce(max(id), 0) + 1 FROM tasks),"
                           " (SELECT coalesce(max(seq), 0) + 1 FROM events),"
                           " (SELECT coalesce(max(value), 1) FROM counters WHERE name = 'task'),"
                           " (SELECT coalesce(max(value), 1) FROM counters WHERE name = 'seq')");
    next.executeStep();
    seed.nextTaskId = static_cast<std::uint64_t>(
        std::max(next.getColumn(0).getInt64(), next.getColumn(2).getInt64()));
    seed.nextSeq = static_cast<std::uint64_t>(
        std::max(next.getColumn(1).getInt64(), next.getColumn(3).getInt64()));
    SQLite::Statement running(db_,
                              std::string(kTaskColumns) + "WHERE t.ended_at IS NULL ORDER BY t.id");
    while (running.executeStep()) seed.running.push_back(readTask(running));
    // A write at once: a database that opens but cannot be written fails here, not later.
    SQLite::Transaction counters(db_);
    raise("task", seed.nextTaskId);
    raise("seq", seed.nextSeq);
    counters.commit();
    return seed;
  }

  /// Writes the records of the running tasks and the counters into a new database that
  /// replaces a corrupt one; throws on failure.
  void restore(const std::vector<const NewTask*>& running, IdLimits next) {
    SQLite::Transaction transaction(db_);
    for (const NewTask* task : running) write(*task);
    raise("task", next.taskId);
    raise("seq", next.seq);
    transaction.commit();
  }

  /// Writes batch in one transaction; throws on failure, which leaves the database as it was.
  void commit(const std::vector<Item>& batch) {
    SQLite::Transaction transaction(db_);
    std::uint64_t nextTaskId = 0, nextSeq = 0;
    for (const Item& item : batch) {
      if (const auto* added = std::get_if<NewTask>(&item)) {
        write(*added);
        nextTaskId = std::max(nextTaskId, added->task.id + 1);
      } else if (const auto* ended = std::get_if<TaskEnd>(&item)) {
        write(*ended);
      } else {
        const auto& event = std::get<events::Event>(item);
        write(event);
        nextSeq = std::max(nextSeq, event.seq + 1);
      }
    }
    // Ids and seqs stay unique after their records are deleted: the counters remember them.
    if (nextTaskId) raise("task", nextTaskId);
    if (nextSeq) raise("seq", nextSeq);
    transaction.commit();
  }

  /// Deletes a little of the oldest ended task beyond the newest keep; its events first, then,
  /// once none is left, its document and record. Returns whether there may be more to delete.
  bool retentionStep(std::size_t keep) {
    SQLite::Statement cutoff(db_, "SELECT id FROM tasks ORDER BY id DESC LIMIT 1 OFFSET ?");
    cutoff.bind(1, static_cast<std::int64_t>(keep - 1));
    if (!cutoff.executeStep()) return false;
    SQLite::Statement victim(
        db_, "SELECT id FROM tasks WHERE id < ? AND ended_at IS NOT NULL ORDER BY id LIMIT 1");
    victim.bind(1, cutoff.getColumn(0).getInt64());
    if (!victim.executeStep()) return false;
    std::int64_t id = victim.getColumn(0).getInt64();

    SQLite::Transaction step(db_);
    SQLite::Statement events(db_,
                             "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE "
                             "task_id = ? ORDER BY seq LIMIT ?)");
    events.bind(1, id);
    events.bind(2, kRetentionRows);
    if (events.exec() < kRetentionRows) {
      SQLite::Statement document(db_, "DELETE FROM documents WHERE task_id = ?");
      document.bind(1, id);
      document.exec();
      SQLite::Statement task(db_, "DELETE FROM tasks WHERE id = ?");
      task.bind(1, id);
      task.exec();
    }
    step.commit();
    return true;
  }

 private:
  void raise(const char* name, std::uint64_t value) {
    SQLite::Statement& s = *raiseCounter_;
    s.reset();
    s.bind(1, name);
    s.bind(2, toInt64(value));
    s.exec();
  }

  void write(const NewTask& added) {
    const events::TaskRecord& task = added.task;
    SQLite::Statement& s = *insertTask_;
    s.reset();
    s.bind(1, toInt64(task.id));
    s.bind(2, task.taskName);
    bindText(s, 3, task.label);
    s.bind(4, std::string(events::sourceName(task.source)));
    s.bind(5, jsontext::toJson(task.args));
    s.bind(6, task.submittedAt);
    s.bind(7, task.startedAt);
    bindText(s, 8, task.endedAt);
    if (task.status) {
      s.bind(9, *task.status);
    } else {
      s.bind(9);
    }
    bindText(s, 10, task.reason);
    s.exec();

    SQLite::Statement& d = *insertDocument_;
    d.reset();
    d.bind(1, toInt64(task.id));
    bindText(d, 2, added.document.text);
    bindText(d, 3, added.document.error);
    d.exec();
  }

  void write(const TaskEnd& ended) {
    SQLite::Statement& s = *endTask_;
    s.reset();
    s.bind(1, ended.endedAt);
    s.bind(2, ended.status);
    bindText(s, 3, ended.reason);
    s.bind(4, toInt64(ended.taskId));
    s.exec();
  }

  void write(const events::Event& event) {
    using events::Kind;
    SQLite::Statement& s = *insertEvent_;
    s.reset();
    s.clearBindings();
    s.bind(1, toInt64(event.seq));
    s.bind(2, toInt64(event.taskId));
    s.bind(3, event.time);
    s.bind(4, std::string(events::kindName(event.kind)));
    switch (event.kind) {
      case Kind::Status:
        s.bind(5, event.status);
        s.bind(6, event.blockNavigation);
        bindText(s, 7, event.log);
        s.bind(8, blockPathText(event.blockPath));
        break;
      case Kind::Started:
        break;
      case Kind::Ended:
        s.bind(5, event.status);
        bindText(s, 9, event.reason);
        break;
      case Kind::Pause:
      case Kind::Continue:
      case Kind::Cancel:
        s.bind(10, event.client);
        break;
    }
    s.exec();
  }

  SQLite::Database db_;
  std::optional<SQLite::Statement> insertTask_, insertDocument_, endTask_, insertEvent_,
      raiseCounter_;
};

/// A read connection, taken from the pool for one read and given back after it.
class History::ReaderLease {
 public:
  explicit ReaderLease(const History& history) : history_(history) {
    {
      std::lock_guard lock(history_.readersMutex_);
      generation_ = history_.readersGeneration_;
      if (!history_.readers_.empty()) {
        db_ = std::move(history_.readers_.back());
        history_.readers_.pop_back();
      }
    }
    if (!db_) {
      db_ =
          std::make_unique<SQLite::Database>(history_.file_, SQLite::OPEN_READONLY, kBusyTimeoutMs);
      db_->exec("PRAGMA cache_size = -" + std::to_string(kCacheKiB));
    }
  }
  ~ReaderLease() {
    std::lock_guard lock(history_.readersMutex_);
    // A connection to a database moved aside is closed, not kept.
    if (generation_ == history_.readersGeneration_) history_.readers_.push_back(std::move(db_));
  }
  SQLite::Database& db() { return *db_; }

 private:
  const History& history_;
  std::unique_ptr<SQLite::Database> db_;
  std::uint64_t generation_ = 0;
};

result::Result<std::unique_ptr<History>> History::open(Options options) {
  options.keepTasks = std::max<std::size_t>(options.keepTasks, 1);
  if (auto made = statedir::makePrivateDirectories(options.stateDir); !made) {
    return result::fail(made.error());
  }
  std::filesystem::path file = options.stateDir / kFileName;

  std::unique_ptr<Writer> writer;
  Writer::Seed seed;
  for (bool retried = false;; retried = true) {
    if (auto made = statedir::makePrivateFile(file); !made) return result::fail(made.error());
    try {
      writer = std::make_unique<Writer>(file);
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
    case Reservation::Found::Valid:
      next.seq = std::max(next.seq, reservation->limits().seq);
      next.taskId = std::max(next.taskId, reservation->limits().taskId);
      break;
    case Reservation::Found::Damaged:
      lost = "damaged";
      break;
    case Reservation::Found::Missing:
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

History::History(Options options, std::filesystem::path file, std::unique_ptr<Writer> writer,
                 Reservation reservation)
    : options_(std::move(options)),
      file_(std::move(file)),
      reservation_(std::move(reservation)),
      writer_(std::move(writer)) {}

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

void History::enqueueLocked(Item item, bool urgent) {
  if (queue_.size() >= options_.maxQueued + kLifecycleRoom) {
    ++droppedRecords_;
    if (!droppingLogged_) {
      droppingLogged_ = true;
      servicelog::write(
          {"dorvane [history queue full] status events are dropped until the "
           "history catches up"});
    }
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

void History::defer(std::function<void()> job, bool droppable) {
  std::lock_guard lock(intakeMutex_);
  if (droppable && intake_.size() >= options_.maxQueued) {
    if (intakeDropped_++ == 0) {
      servicelog::write(
          {"dorvane [history queue full] status events are dropped until the history catches up"});
    }
    return;
  }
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
    if (intakeDropped_ && intake_.size() < options_.maxQueued) {
      servicelog::write({"dorvane [history caught up]", std::to_string(intakeDropped_),
                         "status events were dropped"});
      intakeDropped_ = 0;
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
  task.startedAt = events::formatTime(std::chrono::system_clock::now());
  events::Event started;
  started.seq = takeSeqLocked();
  started.time = task.startedAt;
  started.taskId = task.id;
  started.kind = events::Kind::Started;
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
  ended.time = events::formatTime(std::chrono::system_clock::now());
  ended.taskId = taskId;
  ended.kind = events::Kind::Ended;
  ended.status = status;
  ended.reason = reason;
  enqueueLocked(TaskEnd{taskId, ended.time, status, std::move(reason)}, true);
  enqueueLocked(ended, true);
  publishLocked(ended);
  return ended;
}

events::Event History::append(events::Event event) {
  std::lock_guard lock(mutex_);
  event.seq = takeSeqLocked();
  event.time = events::formatTime(std::chrono::system_clock::now());
  publishLocked(event);
  if (queue_.size() >= options_.maxQueued && event.kind == events::Kind::Status) {
    ++dropped_;
    if (!droppingLogged_) {
      droppingLogged_ = true;
      servicelog::write(
          {"dorvane [history queue full] status events are dropped until the "
           "history catches up"});
    }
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
  std::unique_ptr<Writer> replacement;
  try {
    if (auto made = statedir::makePrivateFile(file_); !made) return result::fail(made.error());
    replacement = std::make_unique<Writer>(file_);
    std::vector<NewTask> running;
    IdLimits next;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, task] : running_) running.push_back(task);
      next = {nextSeq_, nextTaskId_};
    }
    std::vector<const NewTask*> records;
    for (const auto& task : running) records.push_back(&task);
    replacement->restore(records, next);
  } catch (const std::exception& e) {
    return result::fail("open " + file_.string() + ": " + e.what());
  }
  writer_ = std::move(replacement);
  {
    std::lock_guard lock(readersMutex_);
    ++readersGeneration_;
    readers_.clear();
  }
  servicelog::write({"dorvane [history file corrupt]", file_.string(), "moved to", aside->string(),
                     "and a new one started:", why});
  return {};
}

result::Result<std::vector<events::TaskRecord>> History::tasks(
    std::size_t limit, std::optional<std::uint64_t> before) const {
  try {
    ReaderLease reader(*this);
    SQLite::Statement query(
        reader.db(), std::string(kTaskColumns) + "WHERE t.id < ? ORDER BY t.id DESC LIMIT ?");
    query.bind(1, before ? toInt64(*before) : INT64_MAX);
    query.bind(2, sqlLimit(limit));
    std::vector<events::TaskRecord> found;
    while (query.executeStep()) found.push_back(readTask(query));
    return found;
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

result::Result<std::optional<events::TaskRecord>> History::task(std::uint64_t id) const {
  try {
    ReaderLease reader(*this);
    SQLite::Statement query(reader.db(), std::string(kTaskColumns) + "WHERE t.id = ?");
    query.bind(1, toInt64(id));
    if (!query.executeStep()) return std::optional<events::TaskRecord>();
    return std::optional(readTask(query));
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

result::Result<std::optional<events::TaskDocument>> History::document(std::uint64_t taskId) const {
  try {
    ReaderLease reader(*this);
    SQLite::Statement query(reader.db(), "SELECT text, error FROM documents WHERE task_id = ?");
    query.bind(1, toInt64(taskId));
    if (!query.executeStep()) return std::optional<events::TaskDocument>();
    return std::optional(
        events::TaskDocument{optionalText(query.getColumn(0)), optionalText(query.getColumn(1))});
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

result::Result<std::vector<events::Event>> History::taskEvents(std::uint64_t taskId,
                                                               std::uint64_t afterSeq,
                                                               std::size_t limit) const {
  return readEvents("WHERE task_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                    {toInt64(taskId), toInt64(afterSeq), sqlLimit(limit)});
}

result::Result<std::vector<events::Event>> History::events(std::uint64_t afterSeq,
                                                           std::size_t limit) const {
  return readEvents("WHERE seq > ? ORDER BY seq LIMIT ?", {toInt64(afterSeq), sqlLimit(limit)});
}

result::Result<std::vector<events::Event>> History::readEvents(
    std::string_view where, std::initializer_list<std::int64_t> values) const {
  try {
    ReaderLease reader(*this);
    SQLite::Statement query(reader.db(), std::string(kEventColumns) + std::string(where));
    int index = 0;
    for (std::int64_t value : values) query.bind(++index, value);
    std::vector<events::Event> found;
    while (query.executeStep()) found.push_back(readEvent(query));
    return found;
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

}  // namespace history
