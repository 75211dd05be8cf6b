/*
 * Passes a cancel on to the current task's runner and replies without waiting for the task to
 * stop.
 */
#include "my_server/cancel.hpp"

#include "my_server/log.hpp"
#include "servicelog/servicelog.hpp"

namespace my_server {

Response handler_cancelTask_async(State& state, const Request& request) {
  log_client_request(request);
  servicelog::write({"plorn.dorvane request", "get cancel async"});
  // The check and the command both use this one runner, even if the current task changes in
  // between.
  auto runner = state.current();
  if (!runner->Alive()) {
    servicelog::write({"plorn.dorvane cancel", "error: no running task"});
    return untypedErrorReply(http::status::bad_request, "No running task");
  }
  sendCommand(state, *runner, sollet::Runner::Command::kCancel, request);
  servicelog::write({"plorn.dorvane cancelling..."});
  return successReply();
}

}  // namespace my_server
