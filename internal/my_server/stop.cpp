#include "my_server/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "servicelog/servicelog.hpp"

namespace my_server {

std::atomic<pid_t> stopGroup{0};

namespace {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads stopGroup");

/// The pipe the first stop signal writes its number to; -1 until catchStopSignals.
int signalPipe[2] = {-1, -1};
std::atomic<bool> signalled{false};

void onStopSignal(int signal) {
  int saved = errno;
  if (signalled.exchange(true)) {
    // The second signal: no more waiting.
    if (pid_t group = stopGroup.load(); group > 0) ::kill(-group, SIGKILL);
    ::_exit(1);
  }
  unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &number, 1);
  errno = saved;
}

/// Polls until done() or timeout has passed; whether done() came true.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool catchStopSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

int waitForStopSignal() {
  unsigned char number = 0;
  while (::read(signalPipe[0], &number, 1) != 1) {
  }
  return number;
}

void stopRunningTask(State& state, std::chrono::milliseconds timeout) {
  // Under runLock: a start that has begun finishes first, and none begins after.
  std::shared_ptr<sollet::Runner> runner;
  {
    std::lock_guard lock(state.runLock);
    state.stopping = true;
    runner = state.current();
  }
  if (runner->Ended()) return;
  auto recorder = state.recorderOf(runner.get());
  if (recorder) recorder->stopping(std::string(kStoppedReason));
  if (auto group = runner->ProcessGroup()) stopGroup = *group;

  if (runner->Alive()) {
    Request stop;
    stop.clientAddress = kStopClient;
    sendCommand(state, *runner, sollet::Runner::Command::Cancel, stop);
  }
  // Ended, and its end recorded: the end is recorded on the history's intake once the status
  // reader has read the last line and the launcher was reaped.
  auto finished = [&] { return runner->Ended() && (!recorder || !recorder->running()); };
  if (waitUntil(finished, timeout)) return;
  servicelog::write({"dorvane [stop] the task did not end within",
                     std::to_string(timeout.count() / 1000), "s of its cancel: its processes are",
                     "killed"});
  runner->Kill();
  waitUntil(finished, std::chrono::seconds(1));
}

}  // namespace my_server
