// Where the service keeps its state (the task history) when no --state-dir is given, and how it
// makes that place: readable by the service's user alone, since the history holds every task
// document, its arguments and the clients' addresses.
#pragma once

#include <filesystem>

#include "result/result.hpp"

namespace statedir {

/// The system-wide state directory, used when it can be created and written.
inline constexpr const char* kSystemDir = "/var/lib/dorvane";

/// The state directory: systemDir when it exists or can be created and is writable; else
/// $XDG_STATE_HOME/dorvane when XDG_STATE_HOME is an absolute path; else ~/.local/state/dorvane.
/// Creates none of the last two. Fails when neither XDG_STATE_HOME nor HOME is usable.
result::Result<std::filesystem::path> defaultStateDir(
    const std::filesystem::path& systemDir = kSystemDir);

/// Makes dir and whichever of its parents are missing, each one it makes with mode 0700; a
/// directory that exists keeps its mode. Fails naming the call and the directory.
result::Result<void> makePrivateDirectories(const std::filesystem::path& dir);

/// Makes file with mode 0600 if it is missing, and takes the group's and others' permissions from
/// an existing one (following no link): SQLite gives its write-ahead log and shared-memory files
/// the mode of the database file.
result::Result<void> makePrivateFile(const std::filesystem::path& file);

}  // namespace statedir
