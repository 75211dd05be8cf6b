#include "dorvane/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "my_server/stop.hpp"
#include "servicelog/servicelog.hpp"
#include "sollet/task_lock.hpp"

namespace dorvane {
namespace {

/// The user id of root, whose task lock lives where only root may write.
constexpr uid_t kRootUid = 0;

/// Opens /dev/null on any of the standard descriptors that is closed, so that no pipe or socket of
/// ours takes one of those numbers.
void fillStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
}

/// The malloc arenas the service's threads share. glibc gives each thread that meets a busy arena
/// a new one, up to eight per core: with a thread per connection, a service on a many-core robot
/// computer grew by megabytes over its first tasks (7 MiB over 50 tasks on 15 cores) in arenas
/// that each keep freed memory. Sixteen, what a two-core machine has anyway, keep it flat and
/// its threads from waiting on each other's arena.
constexpr int kMallocArenas = 16;

/// Raises the soft limit of open files to the hard one, so that the connections the service
/// holds open are not capped by a low default; a limit it cannot raise stays as it was.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

result::Result<void> prepareProcess() {
  fillStandardDescriptors();
  if (auto caught = my_server::catchStopSignals(); !caught) {
    return result::fail("cannot catch SIGTERM and SIGINT: " + caught.error());
  }
  raiseOpenFileLimit();
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // A command line written to a task that has just ended must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

std::string chooseTaskLockPath(const Flags& flags) {
  if (flags.lockFile) return *flags.lockFile;
  if (::geteuid() != kRootUid) return sollet::kTaskLockPath;
  auto path = sollet::lockPathIn(sollet::kRuntimeDir, kRootUid);
  if (path) return *path;
  servicelog::write({"dorvane [task lock]", path.error() + ";", "it is kept in",
                     sollet::kTaskLockPath, "instead"});
  return sollet::kTaskLockPath;
}

void stopOnSignal(const Flags& flags, my_server::State& state,
                  std::unique_ptr<mqtt::Bridge>& bridge) {
  std::thread([&] {
    int signal = my_server::waitForStopSignal();
    servicelog::write({"dorvane [stopping] on", signal == SIGINT ? "SIGINT" : "SIGTERM"});
    my_server::stopRunningTask(state, flags.stopTimeout);
    bridge.reset();
    if (state.history) {
      if (auto flushed = state.history->flush(); !flushed) {
        servicelog::write({"dorvane [history]", flushed.error()});
      }
      state.history->trimReservation();
    }
    servicelog::write({"dorvane [stopped]"});
    my_server::exitStopped();
  }).detach();
}

}  // namespace dorvane
