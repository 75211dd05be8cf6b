// A history database found damaged: telling it from other failures, and moving it out of the way
// of a new one.
#pragma once

#include <filesystem>

#include "result/result.hpp"

namespace SQLite {
class Exception;
}  // namespace SQLite

namespace history {

/// Whether an error of SQLite means that the file is no database, or a damaged one.
bool isCorrupt(const SQLite::Exception& e);

/// Renames a damaged database, with its write-ahead log, to <file>.corrupt-<UTC time>, out of the
/// way of a new one; the new name.
result::Result<std::filesystem::path> moveAside(const std::filesystem::path& file);

}  // namespace history
