/*
 * Saves and deletes versions of named documents through one connection, whose lock save and remove
 * hold from start to end. A save is one write transaction: it works out the next version number,
 * inserts the row, deletes the versions that are too old and raises the name's counter. An
 * exception from SQLite becomes a failed result with the name and the file in it, and a
 * transaction that did not reach its commit is rolled back.
 */
#include "history/library_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <utility>

#include "history/connection.hpp"
#include "history/row_codec.hpp"

namespace history {

LibraryStore::LibraryStore(std::filesystem::path file) : connection_(std::move(file)) {}

LibraryStore::~LibraryStore() = default;

void LibraryStore::reset() { connection_.reset(); }

result::Result<LibrarySave> LibraryStore::save(const std::string& name, const std::string& text,
                                               bool valid, const std::string& savedAt) {
  auto lock = connection_.lock();
  try {
    SQLite::Database& db = connection_.connectionLocked();
    // Immediate: the write lock before the read of the last version, so that no other writer
    // comes between them.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The counter "library:<name>" keeps the last version handed out, so that a name deleted and
    // saved again goes on counting: a run's record names its version, never another text.
    const std::string counter = "library:" + name;
    // Two scalar subqueries give exactly one row whatever the tables hold; a side that finds
    // nothing is NULL.
    SQLite::Statement last(db,
                           "SELECT (SELECT max(version) FROM library WHERE name = ?1),"
                           " (SELECT value FROM counters WHERE name = ?2)");
    last.bind(1, name);
    last.bind(2, counter);
    last.executeStep();
    LibrarySave made;
    made.created = last.getColumn(0).isNull();
    // NULL reads as 0, so a new name gets version 1. When versions 1 to 7 were deleted, the
    // counter still says 7: the next save makes version 8, with created true.
    std::int64_t lastVersion = std::max(last.getColumn(0).getInt64(), last.getColumn(1).getInt64());
    made.version = {name, static_cast<std::uint64_t>(lastVersion) + 1, savedAt, text.size(), valid};
    const LibraryVersion& saved = made.version;
    SQLite::Statement insert(
        db,
        "INSERT INTO library (name, version, saved_at, size, valid, text) VALUES (?,?,?,?,?,?)");
    insert.bind(1, name);
    insert.bind(2, toInt64(saved.version));
    insert.bind(3, savedAt);
    insert.bind(4, toInt64(saved.size));
    insert.bind(5, valid ? 1 : 0);
    insert.bind(6, text);
    insert.exec();
    SQLite::Statement prune(db, "DELETE FROM library WHERE name = ? AND version <= ?");
    prune.bind(1, name);
    // Signed, since the bound is negative for early versions: version 3 gives -47 and deletes
    // nothing, version 51 gives 1 and leaves 2 to 51.
    prune.bind(2, toInt64(saved.version) - static_cast<std::int64_t>(kLibraryVersionsKept));
    prune.exec();
    SQLite::Statement count(db, kRaiseCounter);
    count.bind(1, counter);
    count.bind(2, toInt64(saved.version));
    count.exec();
    transaction.commit();
    return made;
  } catch (const std::exception& e) {
    return result::fail("save library entry " + name + " in " + connection_.file().string() + ": " +
                        e.what());
  }
}

result::Result<std::uint64_t> LibraryStore::remove(const std::string& name) {
  auto lock = connection_.lock();
  try {
    // The name's counter stays, so that a later save goes on from it. An unknown name is no
    // failure: it gives 0.
    SQLite::Statement remove(connection_.connectionLocked(), "DELETE FROM library WHERE name = ?");
    remove.bind(1, name);
    return static_cast<std::uint64_t>(remove.exec());
  } catch (const std::exception& e) {
    return result::fail("delete library entry " + name + " in " + connection_.file().string() +
                        ": " + e.what());
  }
}

}  // namespace history
