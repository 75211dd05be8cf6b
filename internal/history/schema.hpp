// The history database's schema: the steps that take a database from each version to the next.
//
// Part of the store's SQLite layer: like SQLiteCpp itself, it fails by throwing SQLite::Exception,
// which the task store turns into a result at its boundary.
#pragma once

namespace SQLite {
class Database;
}  // namespace SQLite

namespace history {

/// Brings db to this service's schema: a database of version n (its user_version; 0 for a new one)
/// takes the steps from the n-th on, in one transaction, and keeps every row it has. A database of
/// a newer version than this service knows is refused (SQLite::Exception).
void applySchema(SQLite::Database& db);

}  // namespace history
