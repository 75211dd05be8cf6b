// How dorvanectl writes what the service tells it: block paths, exit statuses, the
// check's problems and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/task_status.hpp"
#include "events/event.hpp"

namespace ctl {

/// Exit statuses, by how the followed task ended and what went wrong before.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailure = 1;  ///< usage or connection errors
inline constexpr int kExitInvalid = 2;
inline constexpr int kExitCanceled = 3;
inline constexpr int kExitAborted = 4;
inline constexpr int kExitInterrupted = 130;  ///< Ctrl-C stopped following

/// The exit status for a task's final status (completed, canceled or aborted); kExitFailure for
/// any other.
int exitStatusOf(TaskStatus finalStatus);

/// The block names of an event's blockPath joined by " › ", top block first. A step that names
/// no block shows its id from blockNavigation as "#id" (or "?" when there is none).
std::string formatBlockPath(const nlohmann::json& blockPath, std::string_view blockNavigation);

/// The same for a path resolved by events::BlockIndex.
std::string formatBlockPath(const events::BlockPath& blockPath, std::string_view blockNavigation);

/// One problem of the check's report as a compiler writes it:
/// "FILE:LINE:COLUMN: error: MESSAGE [block NAME (TYPE) at 0.2.3, param P]"; the position is left
/// out where the problem has none, and " (disabled)" marks problems in disabled blocks.
std::string formatProblem(std::string_view file, const nlohmann::json& problem);

/// The blocks of a task document's tree under "rootBlock", the top one counted, disabled ones
/// and theirs not; 0 for a document without an object "rootBlock".
std::size_t countBlocks(const nlohmann::json& document);

/// The text of value's member key: a string as it is, null or absent as fallback, any other
/// value as its JSON.
std::string fieldText(const nlohmann::json& value, const char* key, std::string fallback = "-");

/// What a task record is shown by: its display name ("name"), else its task file's path
/// ("taskName"), else fallback.
std::string displayName(const nlohmann::json& task, std::string fallback = "-");

/// A duration as "M:SS", or "H:MM:SS" from an hour on.
std::string formatDuration(std::chrono::seconds duration);

/// The time point of an RFC 3339 UTC time as the service writes it ("2026-12-16T07:40:01.123Z");
/// nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

}  // namespace ctl
