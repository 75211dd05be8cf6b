// Status queries: /queryTaskStatus and /queryStatus.
#pragma once

#include <string>

#include "my_server/router.hpp"
#include "my_server/state.hpp"
#include "sollet/runner.hpp"

namespace my_server {

/// The status reply text: {"taskName":...,"taskInfo":{"blockNavigation":...,"status":...,
/// "log":...}} and a line feed, in that field order, taskName and log left out when empty.
std::string statusReplyJson(const sollet::StatusReply& reply);

/// 200 with the current Runner's status reply. Logs nothing and takes no lock: clients poll it.
Response handler_queryStatus(State& state, const Request& request);

}  // namespace my_server
