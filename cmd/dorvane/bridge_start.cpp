/*
 * Turns the parsed options into a running bridge fed by the history, the hub, the route table and
 * the robot feed. Neither a missing history nor a failed start is fatal: each is logged and gives
 * a null pointer, and the service goes on without a bridge.
 */
#include "dorvane/bridge_start.hpp"

#include <optional>
#include <utility>

#include "servicelog/servicelog.hpp"

namespace dorvane {

std::unique_ptr<mqtt::Bridge> startBridge(mqtt::Options options,
                                          const result::Result<std::filesystem::path>& stateDir,
                                          my_server::State& state, hub::Hub& hub,
                                          const my_server::Muxer& mux,
                                          const robot::RobotFeed* robot) {
  if (!state.history) {
    servicelog::write({"dorvane [mqtt]", "no bridge without a history"});
    return nullptr;
  }
  options.stateDir = *stateDir;  // There is a history: there is its directory.
  // Captures state by reference and looks the task up afresh at every call, so state has to
  // outlive the bridge.
  auto currentRecord = [&state]() -> std::optional<events::TaskRecord> {
    auto current = state.currentTask();
    if (!current) return std::nullopt;
    return std::move(current->record);
  };
  // Commands from the broker pass the same guards as requests.
  auto bridge = mqtt::Bridge::start(std::move(options),
                                    {state.history.get(), &hub, &mux, currentRecord, robot});
  if (!bridge) {
    servicelog::write({"dorvane [mqtt]", bridge.error()});
    return nullptr;
  }
  return std::move(*bridge);
}

}  // namespace dorvane
