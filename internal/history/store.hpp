// The history's database: its schema, the rows of tasks, documents and events and the task
// library's versions, the connections that write them and the connections that read them back.
//
// A thin layer over SQLiteCpp, with one way of failing: everything here throws SQLite::Exception
// (a schema this service does not know included), and History turns that into results at its
// boundary. The SQLite types stay out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/event.hpp"
#include "history/reservation.hpp"
#include "result/result.hpp"

namespace SQLite {
class Database;
class Exception;
}  // namespace SQLite

namespace history {

/// A task's record and document, as they are first written.
struct NewTask {
  events::TaskRecord task;
  events::TaskDocument document;
};

/// A task's end, written into its record.
struct TaskEnd {
  std::uint64_t taskId;
  std::string endedAt;
  std::uint32_t status;
  std::optional<std::string> reason;
};

/// Versions of one library name kept: saving one more deletes the oldest.
inline constexpr std::size_t kLibraryVersionsKept = 50;

/// One saved version of a library entry, without its text.
struct LibraryVersion {
  std::string name;
  /// From 1 for each name, one more at each save; a name deleted and saved again goes on.
  std::uint64_t version = 0;
  std::string savedAt;
  /// Bytes of the document text.
  std::uint64_t size = 0;
  /// Whether the check found the document valid when it was saved.
  bool valid = false;
};

/// What a save made: the new version, and whether the name had no entry before it.
struct LibrarySave {
  LibraryVersion version;
  bool created = false;
};

/// A version and its document text, byte for byte as it was saved.
struct LibraryDocument {
  LibraryVersion version;
  std::string text;
};

/// What the writer commits, in the order it was enqueued.
using Item = std::variant<NewTask, TaskEnd, events::Event>;

/// Whether an error of SQLite means that the file is no database, or a damaged one.
bool isCorrupt(const SQLite::Exception& e);

/// Renames a damaged database, with its write-ahead log, out of the way of a new one.
result::Result<std::filesystem::path> moveAside(const std::filesystem::path& file);

/// The write connection and its statements; one thread at a time uses it.
class Store {
 public:
  /// What the database holds that the History starts from.
  struct Seed {
    std::uint64_t nextTaskId = 1;
    std::uint64_t nextSeq = 1;
    std::vector<events::TaskRecord> running;
  };

  /// Opens file, creating it and the schema.
  static std::unique_ptr<Store> open(const std::filesystem::path& file);
  virtual ~Store() = default;

  /// What the history starts from; writes once, so that a database that opens but cannot be
  /// written fails here.
  virtual Seed seed() = 0;

  /// Writes the records of the running tasks and the counters into a new database that replaces
  /// a corrupt one.
  virtual void restore(const std::vector<NewTask>& running, IdLimits next) = 0;

  /// Writes batch in one transaction; a failure leaves the database as it was.
  virtual void commit(const std::vector<Item>& batch) = 0;

  /// Deletes a little of the oldest ended task beyond the newest keep; its events first, then,
  /// once none is left, its document and record. Returns whether there may be more to delete.
  virtual bool retentionStep(std::size_t keep) = 0;
};

/// The library's write connection. A save is committed before it returns, or fails there with
/// nothing of it stored, so that the client that saved hears either way; it does not wait in the
/// writer's queue, where a failing write would be retried for ever. One save at a time; the
/// history's writer commits between them (SQLite's write lock, waited for).
class LibraryWriter {
 public:
  explicit LibraryWriter(std::filesystem::path file);
  ~LibraryWriter();

  /// Saves text as the next version of name, deleting versions beyond kLibraryVersionsKept.
  LibrarySave save(const std::string& name, const std::string& text, bool valid,
                   const std::string& savedAt);
  /// Deletes every version of name; how many there were.
  std::uint64_t remove(const std::string& name);
  /// Closes the connection: the file was replaced. The next save opens the new one.
  void reset();

 private:
  /// The connection, opened at the first use after a reset.
  SQLite::Database& connectionLocked();

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
};

/// Read connections, one per read at a time, kept for the next read. They see what has been
/// committed.
class ReadPool {
 public:
  explicit ReadPool(std::filesystem::path file);
  ~ReadPool();

  /// Tasks newest first: at most limit, and only those with ids below before when it is given.
  std::vector<events::TaskRecord> tasks(std::size_t limit,
                                        std::optional<std::uint64_t> before) const;
  std::optional<events::TaskRecord> task(std::uint64_t id) const;
  std::optional<events::TaskDocument> document(std::uint64_t taskId) const;
  /// Events with seq above afterSeq, in order, at most limit: of one task, or of all.
  std::vector<events::Event> taskEvents(std::uint64_t taskId, std::uint64_t afterSeq,
                                        std::size_t limit) const;
  std::vector<events::Event> events(std::uint64_t afterSeq, std::size_t limit) const;
  /// The latest version of every library name, sorted by name.
  std::vector<LibraryVersion> libraryEntries() const;
  /// The versions of name kept, newest first; none for an unknown name.
  std::vector<LibraryVersion> libraryVersions(const std::string& name) const;
  /// Version version of name (the latest without one), or nothing.
  std::optional<LibraryDocument> libraryDocument(const std::string& name,
                                                 std::optional<std::uint64_t> version) const;

  /// Closes the kept connections, and those in use once their read ends: the file was replaced.
  void reset();

 private:
  class Lease;

  /// The events a query finds: where is its clause after the columns, values its parameters.
  std::vector<events::Event> events(std::string_view where,
                                    std::initializer_list<std::int64_t> values) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<SQLite::Database>> idle_;
  /// Counts the resets: a connection of an older generation is not kept.
  std::uint64_t generation_ = 0;
};

}  // namespace history
