// dorvane: the task service. Listens on port 56790 and runs one task at a time.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "my_server/cancel.hpp"
#include "my_server/query.hpp"
#include "my_server/run.hpp"
#include "my_server/server.hpp"
#include "my_server/state.hpp"
#include "my_server/stop-cont.hpp"
#include "servicelog/servicelog.hpp"

namespace {

/// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no pipe or socket of ours
/// takes one of those numbers.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main() {
  fillStandardDescriptors();
  // A command line written to a task that has just ended must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  using namespace my_server;
  try {
    State state;
    Muxer mux;
    mux.handle("/queryTaskStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
    mux.handle("/queryStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
    mux.handle("/cancelTask-async",
               [&](const Request& r) { return handler_cancelTask_async(state, r); });
    mux.handle("/runTask", [&](const Request& r) { return handler_runTask(state, r); });
    mux.handle("/pause", [&](const Request& r) { return handler_pause(state, r); });
    mux.handle("/continue", [&](const Request& r) { return handler_continue(state, r); });
    mux.handle("/runTaskJson", [](const Request& r) { return handler_runTaskJson(r); });

    servicelog::write({listenAndServe(kPort, mux).text});
  } catch (const std::exception& e) {
    servicelog::write({e.what()});
  }
  return 1;
}
