// dorvane: the task service. Listens on port 56790 and runs one task at a time.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "auth/exposure.hpp"
#include "dorvane/bridge_start.hpp"
#include "dorvane/flags.hpp"
#include "dorvane/history_open.hpp"
#include "dorvane/process.hpp"
#include "dorvane/robot_watch.hpp"
#include "dorvane/routes.hpp"
#include "dorvane/trail_start.hpp"
#include "hub/hub.hpp"
#include "my_server/interrupted_watch.hpp"
#include "my_server/server.hpp"
#include "my_server/state.hpp"
#include "servicelog/servicelog.hpp"
#include "sollet/launcher_modes.hpp"

namespace {

/// The exit status of a service that could not start or serve any more; a stop exits 0.
constexpr int kFailedStatus = 1;

/// Serves until the listening ends, which only a failure does; its text.
std::string serve(const dorvane::Flags& flags, const my_server::Muxer& mux) {
  auto limits = dorvane::connectionLimitsOf(flags);
  if (auto warning =
          auth::exposureWarning(flags.listen, my_server::kPort, flags.token.has_value())) {
    servicelog::write({*warning});
  }
  if (flags.listen.empty()) return my_server::listenAndServe(my_server::kPort, mux, limits).text;
  return my_server::listenAndServe(flags.listen, mux, limits).text;
}

}  // namespace

int main(int argc, char** argv) {
  dorvane::Flags flags;
  if (auto exit = dorvane::parseFlags(argc, argv, flags)) return *exit;
  auto bridgeOptions = dorvane::bridgeOptionsOf(flags);
  if (!bridgeOptions) {
    std::fprintf(stderr, "dorvane: %s\n", bridgeOptions.error().c_str());
    return dorvane::kUsageStatus;
  }
  sollet::ModeTurn::setCount(flags.maxChecks);
  if (auto prepared = dorvane::prepareProcess(); !prepared) {
    std::fprintf(stderr, "dorvane: %s\n", prepared.error().c_str());
    return kFailedStatus;
  }

  try {
    hub::Hub hub;
    sollet::BlockCatalogue catalogue;
    my_server::State state;
    state.taskLockPath = dorvane::chooseTaskLockPath(flags);
    auto stateDir = dorvane::stateDirOf(flags);
    dorvane::openHistory(stateDir, flags, state, hub);
    my_server::InterruptedWatch interruptedWatch(state);
    auto robotFeed = dorvane::robotFeedOf(flags);
    my_server::Muxer mux;
    dorvane::routeAll(flags, mux, state, hub, catalogue, robotFeed.get());
    std::unique_ptr<mqtt::Bridge> bridge;
    if (*bridgeOptions) {
      bridge = dorvane::startBridge(**bridgeOptions, stateDir, state, hub, mux, robotFeed.get());
    }
    auto trail = dorvane::recordTrail(state, robotFeed.get());
    // Last: whoever listens to the feed does so before the first sample.
    auto watcher = dorvane::startWatcher(flags, robotFeed.get());
    dorvane::stopOnSignal(flags, state, bridge);
    servicelog::write({serve(flags, mux)});
  } catch (const std::exception& e) {
    servicelog::write({e.what()});
  }
  return kFailedStatus;
}
