// The service's state directory and its task history: found once, opened at the start, or said
// in the log why the service runs without them.
#pragma once

#include <filesystem>

#include "dorvane/flags.hpp"
#include "hub/hub.hpp"
#include "my_server/state.hpp"
#include "result/result.hpp"

namespace dorvane {

/// The state directory: --state-dir, else statedir::defaultStateDir's; fails saying why there is
/// none.
result::Result<std::filesystem::path> stateDirOf(const Flags& flags);

/// Opens the history in stateDir into state, its events published to hub; when there is no state
/// directory or the history cannot be opened, one log entry says why, state.historyUnavailable
/// keeps it, and the service runs without a history.
void openHistory(const result::Result<std::filesystem::path>& stateDir, const Flags& flags,
                 my_server::State& state, hub::Hub& hub);

}  // namespace dorvane
