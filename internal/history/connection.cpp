#include "history/connection.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <string>
#include <utility>

namespace history {

int connectionFlags(int flags) {
  // SQLite's count of the memory it holds takes a global lock at every allocation, and nothing
  // here reads it. It can only be turned off before SQLite's first use in the process; later
  // calls change nothing (SQLITE_MISUSE).
  static const int memoryCount = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memoryCount;
  return flags | SQLite::OPEN_NOMUTEX;
}

std::unique_ptr<SQLite::Database> openConnection(const std::filesystem::path& file, int flags) {
  auto db = std::make_unique<SQLite::Database>(file, connectionFlags(flags), kBusyTimeoutMs);
  limitCache(*db);
  return db;
}

void limitCache(SQLite::Database& db) {
  db.exec("PRAGMA cache_size = -" + std::to_string(kCacheKiB));
}

LazyConnection::LazyConnection(std::filesystem::path file) : file_(std::move(file)) {}

LazyConnection::~LazyConnection() = default;

void LazyConnection::reset() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

SQLite::Database& LazyConnection::connectionLocked() {
  if (!db_) db_ = openConnection(file_, SQLite::OPEN_READWRITE);
  return *db_;
}

}  // namespace history
