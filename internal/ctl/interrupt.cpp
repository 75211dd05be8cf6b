/*
 * Ctrl-C sets a flag and shuts down the published socket, so a waiting read returns and its caller
 * can ask interruptRequested() why.
 */
#include "ctl/interrupt.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>

namespace ctl {

namespace {

volatile sig_atomic_t gInterrupted = 0;
std::atomic<int> gStreamDescriptor{-1};

void onInterrupt(int) {
  gInterrupted = 1;
  int fd = gStreamDescriptor.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return gInterrupted != 0; }

// Pass -1 before closing the socket, or the handler could hit a reused descriptor.
void interruptReadsOf(int descriptor) { gStreamDescriptor = descriptor; }

}  // namespace ctl
