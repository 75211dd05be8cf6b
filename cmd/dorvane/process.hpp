// The service as a process: what it sets up before any thread starts, where its task lock lives,
// and its orderly end on a stop signal.
#pragma once

#include <memory>
#include <string>

#include "dorvane/flags.hpp"
#include "mqtt/bridge.hpp"
#include "my_server/state.hpp"
#include "result/result.hpp"

namespace dorvane {

/// What the process needs before any thread starts: the standard descriptors, the stop signals
/// blocked in every thread (and one thread to take them), limits. Fails saying why.
result::Result<void> prepareProcess();

/// Where the task lock lives: --lock-file, else for root a directory only root may write in,
/// else the old place in /tmp.
std::string chooseTaskLockPath(const Flags& flags);

/// On the first stop signal: cancels the running task and waits for its end, then writes out the
/// bridge's acknowledged seq (with "false" on online) and the history before the process ends.
void stopOnSignal(const Flags& flags, my_server::State& state,
                  std::unique_ptr<mqtt::Bridge>& bridge);

}  // namespace dorvane
