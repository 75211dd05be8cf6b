// Where the service keeps its state (the task history) when no --state-dir is given.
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

}  // namespace statedir
