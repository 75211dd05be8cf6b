#include "my_server/stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "servicelog/servicelog.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define DORVANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVANE_LEAK_CHECK 1
#endif
#endif
#ifdef DORVANE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace my_server {

std::atomic<pid_t> stopGroup{0};

namespace {

/// The first stop signal's number; 0 until it came. An atomic rather than a condition variable:
/// when the service ends otherwise, exit would wait in the variable's destructor for the stop's
/// thread, which waits on it for ever.
std::atomic<int> firstSignal{0};
/// Held by whichever exit comes first, the orderly one or the second signal's, and never let go:
/// an exit takes a while under some sanitizers, and the other must not overtake it.
std::mutex exiting;
/// How often a stop looks whether the canceled task has ended.
constexpr std::chrono::milliseconds kEndPoll{20};
/// How long a stop waits for the task's end to be recorded once its processes were killed.
constexpr std::chrono::seconds kAfterKill{1};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int takeSignal(const sigset_t& set) {
  int number = 0;
  while (::sigwait(&set, &number) != 0) {
  }
  return number;
}

/// The one thread that takes the stop signals: the first goes to waitForStopSignal, a second
/// ends the process at once.
void takeStopSignals(sigset_t set) {
  firstSignal = takeSignal(set);
  firstSignal.notify_all();
  takeSignal(set);
  exiting.lock();
  if (pid_t group = stopGroup.load(); group > 0) ::kill(-group, SIGKILL);
  ::_exit(kKilledStatus);
}

/// Polls until done() or timeout has passed; whether done() came true.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndPoll);
  }
  return true;
}

}  // namespace

result::Result<void> catchStopSignals() {
  sigset_t set = stopSignals();
  // Blocked in this thread, and so in every thread started after it: only sigwait takes them,
  // and no handler runs in whatever thread the kernel would have picked.
  if (int failed = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0) {
    return result::fail(std::string("pthread_sigmask: ") + std::strerror(failed));
  }
  // One ignored by whoever started the service may be dropped rather than held for sigwait
  // (Linux holds it, POSIX leaves it open), and the launcher would inherit it ignored.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int number : {SIGTERM, SIGINT}) {
    if (::sigaction(number, &byDefault, nullptr) != 0) {
      return result::fail(std::string("sigaction SIG") + ::sigabbrev_np(number) + ": " +
                          std::strerror(errno));
    }
  }
  try {
    std::thread(takeStopSignals, set).detach();
  } catch (const std::system_error& e) {
    return result::fail(std::string("the stop signals' thread: ") + e.what());
  }
  return {};
}

int waitForStopSignal() {
  firstSignal.wait(0);
  return firstSignal;
}

void exitStopped() {
  exiting.lock();
#ifdef DORVANE_LEAK_CHECK
  // _Exit skips the leak check LeakSanitizer runs at exit; a leak found ends the process with
  // the sanitizer's status and report instead.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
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
    sendCommand(state, *runner, sollet::Runner::Command::kCancel, stop);
  }
  // Ended, and its end recorded: the end is recorded on the history's intake once the status
  // reader has read the last line and the launcher was reaped.
  auto finished = [&] { return runner->Ended() && (!recorder || !recorder->running()); };
  if (waitUntil(finished, timeout)) return;
  servicelog::write(
      {"dorvane [stop] the task did not end within",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
       "s of its cancel: its processes are", "killed"});
  runner->Kill();
  waitUntil(finished, kAfterKill);
}

}  // namespace my_server
