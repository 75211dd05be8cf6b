// The task library's store: versions of named documents kept in the history's database, and the
// connection that saves and deletes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "history/connection.hpp"
#include "result/result.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace history {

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

/// The library's write connection. A save is committed before it returns, or fails there with
/// nothing of it stored, so that the client that saved hears either way; it does not wait in the
/// writer's queue, where a failing write would be retried for ever. One save at a time; the
/// history's writer commits between them (SQLite's write lock, waited for).
class LibraryStore {
 public:
  explicit LibraryStore(std::filesystem::path file);
  ~LibraryStore();

  /// Saves text as the next version of name, deleting versions beyond kLibraryVersionsKept.
  result::Result<LibrarySave> save(const std::string& name, const std::string& text, bool valid,
                                   const std::string& savedAt);
  /// Deletes every version of name; how many there were.
  result::Result<std::uint64_t> remove(const std::string& name);
  /// Closes the connection: the file was replaced. The next save opens the new one.
  void reset();

 private:
  LazyConnection connection_;
};

}  // namespace history
