/*
 * Runs the history's reads on read-only connections that are kept for reuse. Each query method
 * passes a lambda to withReader, which leases a connection, runs the lambda on it and turns an
 * exception into a failed result that names the file. The mutex covers the idle list and the
 * generation, not the queries, so reads can run side by side, each on its own connection.
 */
#include "history/read_pool.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <utility>

#include "history/connection.hpp"
#include "history/row_codec.hpp"

namespace history {

/// A read connection, taken from the pool for one read and given back after it.
class ReadPool::Lease {
 public:
  explicit Lease(const ReadPool& pool) : pool_(pool) {
    {
      std::lock_guard lock(pool_.mutex_);
      // Noted before any opening: if a reset comes between the two, the new connection carries the
      // old generation and is closed after its read, whichever file it opened. That costs one more
      // opening but keeps no outdated connection.
      generation_ = pool_.generation_;
      if (!pool_.idle_.empty()) {
        db_ = std::move(pool_.idle_.back());
        pool_.idle_.pop_back();
      }
    }
    // Opened outside the lock, so that other reads need not wait for it. If it throws, no lease
    // exists, nothing goes back to the pool, and withReader reports the failure.
    if (!db_) db_ = openConnection(pool_.file_, SQLite::OPEN_READONLY);
  }
  // A connection that is not kept closes with the member db_, after the lock is released.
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

template <class Read>
auto ReadPool::withReader(Read read) const
    -> result::Result<decltype(read(std::declval<SQLite::Database&>()))> {
  // The result is built before the lease ends, and the lambda's statements are gone by then, so
  // the connection goes back with no query open. What read returns must not refer to the
  // connection or a statement.
  try {
    Lease reader(*this);
    return read(reader.db());
  } catch (const std::exception& e) {
    return result::fail("read " + file_.string() + ": " + e.what());
  }
}

void ReadPool::reset() {
  std::lock_guard lock(mutex_);
  // Leased connections cannot be closed here; they finish their read first. One leased at
  // generation 3 finds 4 when it is given back, and is dropped.
  ++generation_;
  idle_.clear();
}

result::Result<std::vector<events::TaskRecord>> ReadPool::tasks(
    std::size_t limit, std::optional<std::uint64_t> before) const {
  return withReader([&](SQLite::Database& db) {
    SQLite::Statement query(
        db, std::string(kTaskColumns) + "WHERE t.id < ? ORDER BY t.id DESC LIMIT ?");
    // The bound is exclusive, so the last id of one page asks for the next: with tasks 1 to 5 and
    // a limit of 2, the first page is 5 and 4, and before = 4 gives 3 and 2.
    query.bind(1, before ? toInt64(*before) : INT64_MAX);
    query.bind(2, sqlLimit(limit));
    std::vector<events::TaskRecord> found;
    while (query.executeStep()) found.push_back(readTask(query));
    return found;
  });
}

result::Result<std::optional<events::TaskRecord>> ReadPool::task(std::uint64_t id) const {
  return withReader([&](SQLite::Database& db) -> std::optional<events::TaskRecord> {
    SQLite::Statement query(db, std::string(kTaskColumns) + "WHERE t.id = ?");
    query.bind(1, toInt64(id));
    // An unknown id is a success without a value, which the caller can tell from a failed read.
    if (!query.executeStep()) return std::nullopt;
    return readTask(query);
  });
}

result::Result<std::optional<events::TaskDocument>> ReadPool::document(std::uint64_t taskId) const {
  return withReader([&](SQLite::Database& db) -> std::optional<events::TaskDocument> {
    SQLite::Statement query(db, "SELECT text, error FROM documents WHERE task_id = ?");
    query.bind(1, toInt64(taskId));
    if (!query.executeStep()) return std::nullopt;
    return events::TaskDocument{optionalText(query.getColumn(0)), optionalText(query.getColumn(1))};
  });
}

result::Result<std::vector<events::Event>> ReadPool::taskEvents(std::uint64_t taskId,
                                                                std::uint64_t afterSeq,
                                                                std::size_t limit) const {
  // The values follow the order of the question marks. afterSeq is exclusive, so a reader passes
  // the last seq it has and gets no event twice.
  return events("WHERE task_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                {toInt64(taskId), toInt64(afterSeq), sqlLimit(limit)});
}

result::Result<std::vector<events::Event>> ReadPool::events(std::uint64_t afterSeq,
                                                            std::size_t limit) const {
  return events("WHERE seq > ? ORDER BY seq LIMIT ?", {toInt64(afterSeq), sqlLimit(limit)});
}

result::Result<std::vector<LibraryVersion>> ReadPool::libraryEntries() const {
  return withReader([&](SQLite::Database& db) {
    // The l names the outer row's table, so that the inner query finds the highest version of that
    // row's own name: one row for each name.
    SQLite::Statement query(db, std::string(kLibraryColumns) +
                                    "l WHERE version = (SELECT max(version) FROM library "
                                    "WHERE name = l.name) ORDER BY name");
    std::vector<LibraryVersion> found;
    while (query.executeStep()) found.push_back(readLibraryVersion(query));
    return found;
  });
}

result::Result<std::vector<LibraryVersion>> ReadPool::libraryVersions(
    const std::string& name) const {
  return withReader([&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            std::string(kLibraryColumns) + "WHERE name = ? ORDER BY version DESC");
    query.bind(1, name);
    std::vector<LibraryVersion> found;
    while (query.executeStep()) found.push_back(readLibraryVersion(query));
    return found;
  });
}

result::Result<std::optional<LibraryDocument>> ReadPool::libraryDocument(
    const std::string& name, std::optional<std::uint64_t> version) const {
  return withReader([&](SQLite::Database& db) -> std::optional<LibraryDocument> {
    SQLite::Statement query(
        db,
        "SELECT name, version, saved_at, size, valid, text FROM library WHERE name = ? AND "
        "version = coalesce(?, (SELECT max(version) FROM library WHERE name = ?))");
    query.bind(1, name);
    // NULL makes coalesce fall back to the highest version. A version that was asked for but is
    // not stored matches no row; the newest does not stand in for it.
    if (version) {
      query.bind(2, toInt64(*version));
    } else {
      query.bind(2);
    }
    query.bind(3, name);
    if (!query.executeStep()) return std::nullopt;
    return LibraryDocument{readLibraryVersion(query), query.getColumn(5).getString()};
  });
}

result::Result<std::vector<TrailPoint>> ReadPool::trail(std::uint64_t taskId) const {
  return withReader([&](SQLite::Database& db) {
    // One snapshot of the points, however many the writer adds meanwhile.
    SQLite::Transaction read(db, SQLite::TransactionBehavior::DEFERRED);
    // The transaction is never committed: it ends by rollback as the lambda returns, before the
    // connection goes back to the pool, and there are no writes to lose.
    return readTrail(db, taskId);
  });
}

result::Result<RobotMap> ReadPool::map() const {
  return withReader([&](SQLite::Database& db) {
    // The head, the stations and the paths of one commit.
    SQLite::Transaction read(db, SQLite::TransactionBehavior::DEFERRED);
    return readMap(db);
  });
}

result::Result<std::vector<events::Event>> ReadPool::events(
    std::string_view where, std::initializer_list<std::int64_t> values) const {
  return withReader([&](SQLite::Database& db) {
    // where becomes part of the SQL text, so it has to be a fixed string as in both callers; what
    // varies goes through values, bound from index 1 on.
    SQLite::Statement query(db, std::string(kEventColumns) + std::string(where));
    int index = 0;
    for (std::int64_t value : values) query.bind(++index, value);
    std::vector<events::Event> found;
    while (query.executeStep()) found.push_back(readEvent(query));
    return found;
  });
}

}  // namespace history
