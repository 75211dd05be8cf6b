// The history's rows and the values they hold: tasks, events and library versions read from a
// statement's row, and the texts and bindings the writers put into them.
//
// Part of the store's SQLite layer: conversions that do not fail on rows of this schema (a column
// it lacks is a programming error, thrown as SQLite::Exception like SQLiteCpp's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "events/event.hpp"
#include "history/library_store.hpp"

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace history {

/// The columns readTask reads, as a query's start: "SELECT ... FROM tasks t LEFT JOIN documents
/// d ... "; a WHERE clause follows.
extern const char* const kTaskColumns;
/// The columns readEvent reads: "SELECT ... FROM events ".
extern const char* const kEventColumns;
/// The columns readLibraryVersion reads: "SELECT ... FROM library ".
extern const char* const kLibraryColumns;

/// Raises the counter named by parameter 1 to parameter 2, creating it when missing: the
/// counters remember the last ids, seqs and library versions handed out.
extern const char* const kRaiseCounter;

/// SQLite's integers are signed; ids and seqs stay far below 2^63.
inline std::int64_t toInt64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

/// A row count for LIMIT.
std::int64_t sqlLimit(std::size_t limit);

/// Binds text, or NULL for none.
void bindText(SQLite::Statement& statement, int index, const std::optional<std::string>& text);
/// The column's text, or nothing for NULL.
std::optional<std::string> optionalText(const SQLite::Column& column);

events::TaskRecord readTask(const SQLite::Statement& row);
events::Event readEvent(const SQLite::Statement& row);
LibraryVersion readLibraryVersion(const SQLite::Statement& row);

/// The text a block path is kept as: a JSON array of names and nulls.
std::string blockPathText(const events::BlockPath& path);

}  // namespace history
