// Asking a task to pause, continue or cancel: the one place that knows the routes that do it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ctl/http_client.hpp"
#include "result/result.hpp"

namespace ctl {

enum class Control { kPause, kContinue, kCancel };

/// "pause", "continue" or "cancel": the subcommand and the last step of its route.
const char* controlName(Control control);

/// The id of the running task, or nothing when none runs.
result::Result<std::optional<std::uint64_t>> runningTask(Client& client);

/// The task an optional id names: that one, else the running task; fails with "no task is
/// running" when there is none.
result::Result<std::uint64_t> givenOrRunning(Client& client, std::optional<std::uint64_t> id);

/// Asks task id to pause, continue or cancel, by POST /api/tasks/{id}/pause|continue|cancel.
/// Fails with "task N is not running" (409), "no task N" (404) or what went wrong.
result::Result<void> askTask(Client& client, Control control, std::uint64_t id);

}  // namespace ctl
