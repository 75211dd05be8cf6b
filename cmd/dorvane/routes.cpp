#include "dorvane/routes.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "auth/auth.hpp"
#include "auth/browser_guard.hpp"
#include "my_server/cancel.hpp"
#include "my_server/query.hpp"
#include "my_server/run.hpp"
#include "my_server/stop-cont.hpp"
#include "servicelog/servicelog.hpp"
#include "webview/web_view.hpp"

namespace dorvane {
namespace {

/// The specified routes.
void routeTaskRequests(my_server::Muxer& mux, my_server::State& state) {
  using namespace my_server;
  mux.handle("/queryTaskStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
  mux.handle("/queryStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
  mux.handle("/cancelTask-async",
             [&](const Request& r) { return handler_cancelTask_async(state, r); });
  mux.handle("/runTask", [&](const Request& r) { return handler_runTask(state, r); });
  mux.handle("/pause", [&](const Request& r) { return handler_pause(state, r); });
  mux.handle("/continue", [&](const Request& r) { return handler_continue(state, r); });
  mux.handle("/runTaskJson", [&](const Request& r) { return handler_runTaskJson(state, r); });
}

/// Where /runTaskJson reaches /runTask: the first address listened on, over loopback when that
/// is all of them.
void chooseSelfAddress(const Flags& flags, my_server::State& state) {
  if (flags.listen.empty()) return;
  state.selfAddress = flags.listen.front();
  if (state.selfAddress.address == "0.0.0.0") state.selfAddress.address = "127.0.0.1";
  if (state.selfAddress.address == "::") state.selfAddress.address = "::1";
}

/// The guards every request passes on its head: browsers of other sites first, token or not (a
/// page of another site is refused even with the token), then the token when there is one. The
/// page's own files hold no secret, and another site may link to them.
void guardRequests(const Flags& flags, my_server::Muxer& mux, my_server::State& state) {
  std::set<std::string, std::less<>> pagePaths{"/"};
  for (const auto& asset : webview::assets()) pagePaths.emplace(asset.path);
  auto machineNames = auth::machineHostNames();
  if (!machineNames) {
    servicelog::write({"dorvane [browser guard]", machineNames.error() +
                                                      "; a browser may call the service by its "
                                                      "addresses, localhost and --allow-host"});
  }
  auto hostNames = std::make_shared<auth::HostNames>(machineNames.valueOr({}));
  for (const auto& name : flags.allowHosts) hostNames->add(name);
  auth::addFullNameLater(hostNames);
  mux.addGuard(auth::browserGuard(hostNames, pagePaths));
  if (flags.token) {
    state.selfAuthorization = "Bearer " + *flags.token;
    // Everything but the page's own files, which ask for the token.
    mux.addGuard(auth::tokenGuard(*flags.token, pagePaths));
  }
}

}  // namespace

void routeAll(const Flags& flags, my_server::Muxer& mux, my_server::State& state, hub::Hub& hub,
              sollet::BlockCatalogue& catalogue, robot::RobotFeed* robot) {
  routeTaskRequests(mux, state);
  // Dry runs are kept in memory for the life of the service.
  static dryrun::Store dryRuns;
  api::Sources apiSources{.history = state.history.get(),
                          .unavailable = state.historyUnavailable,
                          .currentTask = [&state] { return state.currentTask(); },
                          .hub = &hub,
                          .state = &state,
                          .catalogue = &catalogue,
                          .examplesDir = flags.examplesDir,
                          .robot = robot,
                          .dryRuns = &dryRuns,
                          .robotSimDir = flags.robotSimDir};
  // The web view at "/" reads the API like any other client.
  webview::handleAll(mux);
  mux.handlePrefix(std::string(api::kPrefix),
                   [sources = std::move(apiSources)](const my_server::Request& r) {
                     return api::serve(sources, r);
                   });
  chooseSelfAddress(flags, state);
  guardRequests(flags, mux, state);
}

}  // namespace dorvane
