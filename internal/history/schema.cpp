/*
 * Upgrades a database by running the SQL scripts it has not had yet, chosen by the version number
 * stored in the database itself. A script's index in the array is the version it starts from, and
 * the array's length is the version reached at the end, so appending a script raises the target by
 * itself.
 */
#include "history/schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <iterator>
#include <string>

namespace history {
namespace {

/// The schema, as the steps from each version to the next. Steps are only ever added.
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
    // The trail of each task; the robot's map.
    R"sql(
CREATE TABLE trail (
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  time TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  theta REAL NOT NULL
);
CREATE INDEX trail_by_task ON trail (task_id, id);
CREATE TABLE map (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  map_id TEXT,
  is_set INTEGER NOT NULL
);
CREATE TABLE map_stations (
  name TEXT PRIMARY KEY,
  x REAL NOT NULL,
  y REAL NOT NULL,
  theta REAL,
  learned INTEGER NOT NULL
);
CREATE TABLE map_paths (
  id INTEGER PRIMARY KEY,
  from_station TEXT NOT NULL,
  to_station TEXT NOT NULL
);
)sql",
};
/// The version of the schema above, in the database's user_version.
constexpr int kSchemaVersion = static_cast<int>(std::size(kSchemaSteps));

}  // namespace

// The caller must have no transaction open on db, since SQLite does not nest BEGIN.
void applySchema(SQLite::Database& db) {
  SQLite::Statement version(db, "PRAGMA user_version");
  version.executeStep();
  int found = version.getColumn(0).getInt();
  // Ends the version's read before the transaction starts, so that the write does not begin inside
  // an older read.
  version.reset();
  // Checked ahead of any write, so a refused database stays as it was.
  if (found > kSchemaVersion) {
    throw SQLite::Exception("schema version " + std::to_string(found) +
                            " is newer than this service's " + std::to_string(kSchemaVersion));
  }
  if (found == kSchemaVersion) return;
  // If a step throws, the destructor rolls back all of them. That matters because most later
  // statements, such as ADD COLUMN, would fail if run a second time.
  SQLite::Transaction schema(db);
  // With three steps, a database at version 1 runs indexes 1 and 2, and a new one runs 0, 1 and 2.
  for (int step = found; step < kSchemaVersion; ++step) db.exec(kSchemaSteps[step]);
  db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  schema.commit();
}

}  // namespace history
