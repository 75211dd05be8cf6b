// The history's read connections: one per read at a time, kept for the next read. They see what
// has been committed.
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
#include <vector>

#include "events/event.hpp"
#include "history/library_store.hpp"
#include "history/map_store.hpp"
#include "history/trail_store.hpp"
#include "result/result.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace history {

class ReadPool {
 public:
  explicit ReadPool(std::filesystem::path file);
  ~ReadPool();

  /// Tasks newest first: at most limit, and only those with ids below before when it is given.
  result::Result<std::vector<events::TaskRecord>> tasks(std::size_t limit,
                                                        std::optional<std::uint64_t> before) const;
  result::Result<std::optional<events::TaskRecord>> task(std::uint64_t id) const;
  result::Result<std::optional<events::TaskDocument>> document(std::uint64_t taskId) const;
  /// Events with seq above afterSeq, in order, at most limit: of one task, or of all.
  result::Result<std::vector<events::Event>> taskEvents(std::uint64_t taskId,
                                                        std::uint64_t afterSeq,
                                                        std::size_t limit) const;
  result::Result<std::vector<events::Event>> events(std::uint64_t afterSeq,
                                                    std::size_t limit) const;
  /// The latest version of every library name, sorted by name.
  result::Result<std::vector<LibraryVersion>> libraryEntries() const;
  /// The versions of name kept, newest first; none for an unknown name.
  result::Result<std::vector<LibraryVersion>> libraryVersions(const std::string& name) const;
  /// Version version of name (the latest without one), or nothing.
  result::Result<std::optional<LibraryDocument>> libraryDocument(
      const std::string& name, std::optional<std::uint64_t> version) const;

  /// The trail of task taskId in order.
  result::Result<std::vector<TrailPoint>> trail(std::uint64_t taskId) const;
  /// The robot's map.
  result::Result<RobotMap> map() const;

  /// Closes the kept connections, and those in use once their read ends: the file was replaced.
  void reset();

 private:
  class Lease;

  /// What read returns with a leased connection, or what failed (opening one included).
  template <class Read>
  auto withReader(Read read) const
      -> result::Result<decltype(read(std::declval<SQLite::Database&>()))>;

  /// The events a query finds: where is its clause after the columns, values its parameters.
  result::Result<std::vector<events::Event>> events(
      std::string_view where, std::initializer_list<std::int64_t> values) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<SQLite::Database>> idle_;
  /// Counts the resets: a connection of an older generation is not kept.
  std::uint64_t generation_ = 0;
};

}  // namespace history
