// The settings every connection to the history's database has, and the opener of those besides
// the writer's.
//
// Part of the store's SQLite layer: like SQLiteCpp itself, it fails by throwing SQLite::Exception,
// which the stores (task_store, library_store, read_pool) turn into results at their boundary.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace history {

/// How long a connection waits for another's lock (a checkpoint, the writer's commit).
inline constexpr int kBusyTimeoutMs = 5000;
/// The page cache of each connection, in KiB (SQLite's "PRAGMA cache_size" with a minus): the
/// history's writes append and its reads are small, so a little is enough, and the service's
/// memory stays flat as the database grows rather than filling SQLite's default 2 MiB each.
inline constexpr int kCacheKiB = 512;

/// SQLiteCpp's open flags with what every connection adds: each connection is used by one thread
/// at a time (the writer's thread, a reader's lease, the library's lock), so SQLite's own lock
/// around each call is left out; it cost the writer a lock and an unlock per bind and step.
int connectionFlags(int flags);

/// A connection to the database besides the writer's (the library's, a reader's), with the busy
/// wait and the page cache every connection has.
std::unique_ptr<SQLite::Database> openConnection(const std::filesystem::path& file, int flags);

/// Sets the page cache of db.
void limitCache(SQLite::Database& db);

/// A read-write connection opened at its first use and closed by reset, used by one caller at a
/// time: the library's and the map's, whose saves are committed by their callers.
class LazyConnection {
 public:
  explicit LazyConnection(std::filesystem::path file);
  ~LazyConnection();

  /// The lock to hold while the connection is used.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  /// The connection, opened now if it is not; the caller holds the lock.
  SQLite::Database& connectionLocked();
  /// Closes the connection: the file was replaced. The next use opens the new one.
  void reset();
  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace history
