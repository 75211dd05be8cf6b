/*
 * Each handler logs the request, then sends one command to the current runner and replies without
 * telling the client the outcome.
 */
#include "my_server/stop-cont.hpp"

#include "my_server/log.hpp"

namespace my_server {

Response handler_pause(State& state, const Request& request) {
  log_client_request(request);
  // Holding the pointer here keeps the runner alive through the send.
  auto runner = state.current();
  sendCommand(state, *runner, sollet::Runner::Command::kStop, request);
  return reply(http::status::ok, "");
}

Response handler_continue(State& state, const Request& request) {
  log_client_request(request);
  auto runner = state.current();
  sendCommand(state, *runner, sollet::Runner::Command::kContinue, request);
  return reply(http::status::ok, "");
}

}  // namespace my_server
