#include "history/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"

namespace history {
namespace {

/// Events deleted per retention step: small enough that a step never holds the write lock long.
constexpr int kRetentionRows = 500;
/// How long a connection waits for another's lock (a checkpoint, the writer's commit).
constexpr int kBusyTimeoutMs = 5000;
/// The page cache of each connection, in KiB (SQLite's "PRAGMA cache_size" with a minus): the
/// history's writes append and its reads are small, so a little is enough, and the service's
/// memory stays flat as the database grows rather than filling SQLite's default 2 MiB each.
constexpr int kCacheKiB = 512;
/// The schema, as the steps that take a database from each version to the next: a database of
/// version n (its user_version; 0 for a new one) takes the steps from the n-th on, in one
/// transaction, and keeps every row it has. Steps are only ever added.
constexpr const char* kSchemaSteps[] = {
    R"sql(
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
)sql",
    // The display name and the library entry of a run; the task library.
    R"sql(
ALTER TABLE tasks ADD COLUMN display_name TEXT;
ALTER TABLE tasks ADD COLUMN library_name TEXT;
ALTER TABLE tasks ADD COLUMN library_version INTEGER;
CREATE TABLE library (
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  saved_at TEXT NOT NULL,
  size INTEGER NOT NULL,
  valid INTEGER NOT NULL,
  text TEXT NOT NULL,
  UNIQUE (name, version)
);
)sql",
};
/// The version of the schema above, in the database's user_version.
constexpr int kSchemaVersion = static_cast<int>(std::size(kSchemaSteps));

constexpr const char* kTaskColumns =
    "SELECT t.id, t.task_name, t.label, t.source, t.args, t.submitted_at, t.started_at, "
    "t.ended_at, t.status, t.reason, d.error, t.display_name, t.library_name, t.library_version "
    "FROM tasks t LEFT JOIN documents d ON d.task_id = "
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
  task.source =
      events::sourceFromName(row.getColumn(3).getString()).value_or(events::Source::kFile);
  task.args = parseArgs(row.getColumn(4).getString());
  task.submittedAt = row.getColumn(5).getString();
  task.startedAt = row.getColumn(6).getString();
  task.endedAt = optionalText(row.getColumn(7));
  if (!row.getColumn(8).isNull()) {
    task.status = static_cast<std::uint32_t>(row.getColumn(8).getInt64());
  }
  task.reason = optionalText(row.getColumn(9));
  task.documentError = optionalText(row.getColumn(10));
  task.name = optionalText(row.getColumn(11));
  if (!row.getColumn(12).isNull()) {
    task.library = events::LibraryRef{row.getColumn(12).getString(),
                                      static_cast<std::uint64_t>(row.getColumn(13).getInt64())};
  }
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
  event.kind = events::kindFromName(row.getColumn(3).getString()).value_or(events::Kind::kStatus);
  event.status = static_cast<std::uint32_t>(row.getColumn(4).getInt64());
  event.blockNavigation = row.getColumn(5).getString();
  event.log = optionalText(row.getColumn(6));
  if (!row.getColumn(7).isNull()) event.blockPath = parseBlockPath(row.getColumn(7).getString());
  event.reason = optionalText(row.getColumn(8));
  event.client = row.getColumn(9).getString();
  return event;
}

constexpr const char* kLibraryColumns = "SELECT name, version, saved_at, size, valid FROM library ";

LibraryVersion readLibraryVersion(const SQLite::Statement& row) {
  return {row.getColumn(0).getString(), static_cast<std::uint64_t>(row.getColumn(1).getInt64()),
          row.getColumn(2).getString(), static_cast<std::uint64_t>(row.getColumn(3).getInt64()),
          row.getColumn(4).getInt() != 0};
}

/// A connection to the database besides the writer's (the library's, a reader's), with the
/// busy wait and the page cache every connection has. Every connection is used by one thread at a
/// time (the writer's thread, a reader's lease, the library's lock), so SQLite's own lock around
/// each call is left out (OPEN_NOMUTEX): it cost the writer a lock and an unlock per bind and step.
std::unique_ptr<SQLite::Database> openConnection(const std::filesystem::path& file, int flags) {
  auto db = std::make_unique<SQLite::Database>(file, flags | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
  db->exec("PRAGMA cache_size = -" + std::to_string(kCacheKiB));
  return db;
}

/// The UTC time as it goes into the name of a file moved aside: "20261216T074001.123Z".
std::string fileTimeStamp() {
  std::string text = events::formatTime(std::chrono::system_clock::now());
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::filesystem::path& file)
      : db_(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
            kBusyTimeoutMs) {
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
    if (found < kSchemaVersion) {
      SQLite::Transaction schema(db_);
      for (int step = found; step < kSchemaVersion; ++step) db_.exec(kSchemaSteps[step]);
      db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      schema.commit();
    }

    // A task's record is written again into a database that replaces a corrupt one.
    insertTask_.emplace(
        db_,
        "INSERT OR REPLACE INTO tasks (id, task_name, label, source, args, submitted_at, "
        "started_at, ended_at, status, reason, display_name, library_name, library_version) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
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

  Seed seed() override {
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

  void restore(const std::vector<NewTask>& running, IdLimits next) override {
    SQLite::Transaction transaction(db_);
    for (const NewTask& task : running) write(task);
    raise("task", next.taskId);
    raise("seq", next.seq);
    transaction.commit();
  }

  void commit(const std::vector<Item>& batch) override {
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

  bool retentionStep(std::size_t keep) override {
    SQLite::Statement cutoff(db_, "SELECT id FROM tasks ORDER BY id DESC LIMIT 1 OFFSET ?");
    cutoff.bind(1, static_cast<std::int64_t>(keep - 1));
    if (!cutoff.executeStep()) return false;
    SQLite::Statement victim(
        db_, "SELECT id FROM tasks WHERE id < ? AND ended_at IS NOT NULL ORDER BY id LIMIT 1");
    victim.bind(1, cutoff.getColumn(0).getInt64());
    if (!victim.executeStep()) return false;
    std::int64_t id = victim.getColumn(0).getInt64();
    // Their reads end here: a write transaction begun inside an open read would fail at once
    // (SQLITE_BUSY_SNAPSHOT) when the library's connection has committed since the read began.
    cutoff.reset();
    victim.reset();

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
    bindText(s, 11, task.name);
    if (task.library) {
      s.bind(12, task.library->name);
      s.bind(13, toInt64(task.library->version));
    } else {
      s.bind(12);
      s.bind(13);
    }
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

  /// The texts are bound without a copy (they outlive the statement's step), and a missing log
  /// is the NULL that clearBindings leaves.
  void write(const events::Event& event) {
    SQLite::Statement& s = *insertEvent_;
    s.reset();
    s.clearBindings();
    s.bind(1, toInt64(event.seq));
    s.bind(2, toInt64(event.taskId));
    s.bindNoCopy(3, event.time);
    s.bind(4, std::string(events::kindName(event.kind)));
    for (events::Field field : events::fieldsOf(event.kind)) {
      switch (field) {
        case events::Field::kStatus:
          s.bind(5, event.status);
          break;
        case events::Field::kBlockNavigation:
          s.bindNoCopy(6, event.blockNavigation);
          break;
        case events::Field::kLog:
          if (event.log) s.bindNoCopy(7, *event.log);
          break;
        case events::Field::kBlockPath:
          // A task's reports mostly repeat the block of the one before.
          if (event.blockPath != lastBlockPath_ || lastBlockPathText_.empty()) {
            lastBlockPath_ = event.blockPath;
            lastBlockPathText_ = blockPathText(event.blockPath);
          }
          s.bindNoCopy(8, lastBlockPathText_);
          break;
        case events::Field::kReason:
          bindText(s, 9, event.reason);
          break;
        case events::Field::kClient:
          s.bindNoCopy(10, event.client);
          break;
      }
    }
    s.exec();
  }

  SQLite::Database db_;
  /// The block path of the last event written, and its text.
  events::BlockPath lastBlockPath_;
  std::string lastBlockPathText_;
  std::optional<SQLite::Statement> insertTask_, insertDocument_, endTask_, insertEvent_,
      raiseCounter_;
};

}  // namespace

bool isCorrupt(const SQLite::Exception& e) {
  int code = e.getErrorCode() & 0xff;  // the primary code of an extended one
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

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

std::unique_ptr<Store> Store::open(const std::filesystem::path& file) {
  // SQLite's count of the memory it holds takes a global lock at every allocation, and nothing
  // here reads it. It can only be turned off before SQLite's first use in the process; later
  // calls change nothing (SQLITE_MISUSE).
  static const int memoryCount = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memoryCount;
  return std::make_unique<SqliteStore>(file);
}

LibraryWriter::LibraryWriter(std::filesystem::path file) : file_(std::move(file)) {}

LibraryWriter::~LibraryWriter() = default;

void LibraryWriter::reset() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

SQLite::Database& LibraryWriter::connectionLocked() {
  if (!db_) db_ = openConnection(file_, SQLite::OPEN_READWRITE);
  return *db_;
}

LibrarySave LibraryWriter::save(const std::string& name, const std::string& text, bool valid,
                                const std::string& savedAt) {
  std::lock_guard lock(mutex_);
  SQLite::Database& db = connectionLocked();
  // Immediate: the write lock before the read of the last version, so that no other writer
  // comes between them.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The counter "library:<name>" keeps the last version handed out, so that a name deleted and
  // saved again goes on counting: a run's record names its version, never another text.
  const std::string counter = "library:" + name;
  SQLite::Statement last(db,
                         "SELECT (SELECT max(version) FROM library WHERE name = ?1),"
                         " (SELECT value FROM counters WHERE name = ?2)");
  last.bind(1, name);
  last.bind(2, counter);
  last.executeStep();
  LibrarySave made;
  made.created = last.getColumn(0).isNull();
  std::int64_t lastVersion = std::max(last.getColumn(0).getInt64(), last.getColumn(1).getInt64());
  made.version = {name, static_cast<std::uint64_t>(lastVersion) + 1, savedAt, text.size(), valid};
  const LibraryVersion& saved = made.version;
  SQLite::Statement insert(
      db, "INSERT INTO library (name, version, saved_at, size, valid, text) VALUES (?,?,?,?,?,?)");
  insert.bind(1, name);
  insert.bind(2, toInt64(saved.version));
  insert.bind(3, savedAt);
  insert.bind(4, toInt64(saved.size));
  insert.bind(5, valid ? 1 : 0);
  insert.bind(6, text);
  insert.exec();
  SQLite::Statement prune(db, "DELETE FROM library WHERE name = ? AND version <= ?");
  prune.bind(1, name);
  prune.bind(2, toInt64(saved.version) - static_cast<std::int64_t>(kLibraryVersionsKept));
  prune.exec();
  SQLite::Statement count(db,
                          "INSERT INTO counters (name, value) VALUES (?, ?) ON CONFLICT (name) "
                          "DO UPDATE SET value = max(value, excluded.value)");
  count.bind(1, counter);
  count.bind(2, toInt64(saved.version));
  count.exec();
  transaction.commit();
  return made;
}

std::uint64_t LibraryWriter::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  SQLite::Statement remove(connectionLocked(), "DELETE FROM library WHERE name = ?");
  remove.bind(1, name);
  return static_cast<std::uint64_t>(remove.exec());
}

/// A read connection, taken from the pool for one read and given back after it.
class ReadPool::Lease {
 public:
  explicit Lease(const ReadPool& pool) : pool_(pool) {
    {
      std::lock_guard lock(pool_.mutex_);
      generation_ = pool_.generation_;
      if (!pool_.idle_.empty()) {
        db_ = std::move(pool_.idle_.back());
        pool_.idle_.pop_back();
      }
    }
    if (!db_) db_ = openConnection(pool_.file_, SQLite::OPEN_READONLY);
  }
  ~Lease() {
    std::lock_guard lock(pool_.mutex_);
    // A connection to a database moved aside is closed, not kept.
    if (generation_ == pool_.generation_) pool_.idle_.push_back(std::move(db_));
  }
  SQLite::Database& db() { return *db_; }

 private:
  const ReadPool& pool_;
  std::unique_ptr<SQLite::Database> db_;
  std::uint64_t generation_ = 0;
};

ReadPool::ReadPool(std::filesystem::path file) : file_(std::move(file)) {}

ReadPool::~ReadPool() = default;

void ReadPool::reset() {
  std::lock_guard lock(mutex_);
  ++generation_;
  idle_.clear();
}

std::vector<events::TaskRecord> ReadPool::tasks(std::size_t limit,
                                                std::optional<std::uint64_t> before) const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(),
                          std::string(kTaskColumns) + "WHERE t.id < ? ORDER BY t.id DESC LIMIT ?");
  query.bind(1, before ? toInt64(*before) : INT64_MAX);
  query.bind(2, sqlLimit(limit));
  std::vector<events::TaskRecord> found;
  while (query.executeStep()) found.push_back(readTask(query));
  return found;
}

std::optional<events::TaskRecord> ReadPool::task(std::uint64_t id) const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(), std::string(kTaskColumns) + "WHERE t.id = ?");
  query.bind(1, toInt64(id));
  if (!query.executeStep()) return std::nullopt;
  return readTask(query);
}

std::optional<events::TaskDocument> ReadPool::document(std::uint64_t taskId) const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(), "SELECT text, error FROM documents WHERE task_id = ?");
  query.bind(1, toInt64(taskId));
  if (!query.executeStep()) return std::nullopt;
  return events::TaskDocument{optionalText(query.getColumn(0)), optionalText(query.getColumn(1))};
}

std::vector<events::Event> ReadPool::taskEvents(std::uint64_t taskId, std::uint64_t afterSeq,
                                                std::size_t limit) const {
  return events("WHERE task_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                {toInt64(taskId), toInt64(afterSeq), sqlLimit(limit)});
}

std::vector<events::Event> ReadPool::events(std::uint64_t afterSeq, std::size_t limit) const {
  return events("WHERE seq > ? ORDER BY seq LIMIT ?", {toInt64(afterSeq), sqlLimit(limit)});
}

std::vector<LibraryVersion> ReadPool::libraryEntries() const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(), std::string(kLibraryColumns) +
                                           "l WHERE version = (SELECT max(version) FROM library "
                                           "WHERE name = l.name) ORDER BY name");
  std::vector<LibraryVersion> found;
  while (query.executeStep()) found.push_back(readLibraryVersion(query));
  return found;
}

std::vector<LibraryVersion> ReadPool::libraryVersions(const std::string& name) const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(),
                          std::string(kLibraryColumns) + "WHERE name = ? ORDER BY version DESC");
  query.bind(1, name);
  std::vector<LibraryVersion> found;
  while (query.executeStep()) found.push_back(readLibraryVersion(query));
  return found;
}

std::optional<LibraryDocument> ReadPool::libraryDocument(
    const std::string& name, std::optional<std::uint64_t> version) const {
  Lease reader(*this);
  SQLite::Statement query(
      reader.db(),
      "SELECT name, version, saved_at, size, valid, text FROM library WHERE name = ? AND "
      "version = coalesce(?, (SELECT max(version) FROM library WHERE name = ?))");
  query.bind(1, name);
  if (version) {
    query.bind(2, toInt64(*version));
  } else {
    query.bind(2);
  }
  query.bind(3, name);
  if (!query.executeStep()) return std::nullopt;
  return LibraryDocument{readLibraryVersion(query), query.getColumn(5).getString()};
}

std::vector<events::Event> ReadPool::events(std::string_view where,
                                            std::initializer_list<std::int64_t> values) const {
  Lease reader(*this);
  SQLite::Statement query(reader.db(), std::string(kEventColumns) + std::string(where));
  int index = 0;
  for (std::int64_t value : values) query.bind(++index, value);
  std::vector<events::Event> found;
  while (query.executeStep()) found.push_back(readEvent(query));
  return found;
}

}  // namespace history
