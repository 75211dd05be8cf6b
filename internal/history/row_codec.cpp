/*
 * Converts between SQLite rows and the history's structs. Each SELECT text fixes a column order,
 * and the matching read function picks its values by position, so the two must change together.
 * The read functions take the statement's current row; stepping, the WHERE clause and the binding
 * of parameters stay with the caller. Block paths travel as JSON text in both directions, and args
 * are parsed back here from the JSON they are kept as. Nothing is shared between calls.
 */
#include "history/row_codec.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"

namespace history {
namespace {

/// The args as written by jsontext: an object (integer literals beyond 64 bits kept) or null.
nlohmann::json parseArgs(const std::string& text) {
  nlohmann::json args = nlohmann::json::object();
  auto read = jsontext::readObject(
      text, true, [](std::string_view) { return true; },
      [&](std::string_view key, nlohmann::json value) -> result::Result<void> {
        args[std::string(key)] = std::move(value);
        return {};
      });
  // A failed read gives null rather than the members gathered so far, so half an object never
  // passes for the whole.
  return read ? args : nlohmann::json(nullptr);
}

// Parsing runs with exceptions off: malformed text yields a value that is no array, and so an
// empty path. An element that is not a string becomes an empty entry, which keeps the positions of
// the others.
events::BlockPath parseBlockPath(const std::string& text) {
  events::BlockPath path;
  auto names = nlohmann::json::parse(text, nullptr, false);
  if (!names.is_array()) return path;
  for (const auto& name : names) {
    path.push_back(name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt);
  }
  return path;
}

}  // namespace

// The LEFT JOIN keeps a task without a documents row; its d.error, column 10, is then NULL.
const char* const kTaskColumns =
    "SELECT t.id, t.task_name, t.label, t.source, t.args, t.submitted_at, t.started_at, "
    "t.ended_at, t.status, t.reason, d.error, t.display_name, t.library_name, t.library_version "
    "FROM tasks t LEFT JOIN documents d ON d.task_id = "
    "t.id ";

const char* const kEventColumns =
    "SELECT seq, task_id, time, kind, status, block_navigation, log, block_path, reason, client "
    "FROM events ";

// With 9 stored, an offered 7 leaves 9 and an offered 12 makes it 12, so a late or repeated raise
// cannot lower a counter.
const char* const kRaiseCounter =
    "INSERT INTO counters (name, value) VALUES (?, ?) ON CONFLICT (name) "
    "DO UPDATE SET value = max(value, excluded.value)";

// Without the clamp, a 64-bit SIZE_MAX would turn into -1, which SQLite takes as no limit.
std::int64_t sqlLimit(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

// NULL is bound explicitly because a reused statement keeps its old bindings across reset.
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
  // Read directly, a NULL status would come out as 0 and look like a real one.
  if (!row.getColumn(8).isNull()) {
    task.status = static_cast<std::uint32_t>(row.getColumn(8).getInt64());
  }
  task.reason = optionalText(row.getColumn(9));
  task.documentError = optionalText(row.getColumn(10));
  task.name = optionalText(row.getColumn(11));
  // The name decides whether there is a library reference; the version is not checked for NULL.
  if (!row.getColumn(12).isNull()) {
    task.library = events::LibraryRef{row.getColumn(12).getString(),
                                      static_cast<std::uint64_t>(row.getColumn(13).getInt64())};
  }
  return task;
}

// A path of "a" and an unnamed block becomes ["a",null], which parseBlockPath turns back into the
// same two entries.
std::string blockPathText(const events::BlockPath& path) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : path) names.push_back(name ? nlohmann::json(*name) : nullptr);
  return jsontext::toJson(names);
}

events::Event readEvent(const SQLite::Statement& row) {
  events::Event event;
  event.seq = static_cast<std::uint64_t>(row.getColumn(0).getInt64());
  event.taskId = static_cast<std::uint64_t>(row.getColumn(1).getInt64());
  event.time = row.getColumn(2).getString();
  // An unknown kind name falls back to kStatus instead of failing the read.
  event.kind = events::kindFromName(row.getColumn(3).getString()).value_or(events::Kind::kStatus);
  event.status = static_cast<std::uint32_t>(row.getColumn(4).getInt64());
  event.blockNavigation = row.getColumn(5).getString();
  event.log = optionalText(row.getColumn(6));
  if (!row.getColumn(7).isNull()) event.blockPath = parseBlockPath(row.getColumn(7).getString());
  event.reason = optionalText(row.getColumn(8));
  event.client = row.getColumn(9).getString();
  return event;
}

const char* const kLibraryColumns = "SELECT name, version, saved_at, size, valid FROM library ";

// Only columns 0 to 4 are read, so a query may select more after them.
LibraryVersion readLibraryVersion(const SQLite::Statement& row) {
  return {row.getColumn(0).getString(), static_cast<std::uint64_t>(row.getColumn(1).getInt64()),
          row.getColumn(2).getString(), static_cast<std::uint64_t>(row.getColumn(3).getInt64()),
          row.getColumn(4).getInt() != 0};
}

}  // namespace history
