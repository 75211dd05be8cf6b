#include "my_server/interrupted_watch.hpp"

namespace my_server {

InterruptedWatch::InterruptedWatch(State& state, std::chrono::steady_clock::duration probeGap)
    : state_(state), probeGap_(probeGap) {
  if (settled()) {
    ended_ = true;
  } else {
    thread_ = std::thread([this] { watch(); });
  }
}

InterruptedWatch::~InterruptedWatch() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool InterruptedWatch::settled() {
  std::lock_guard lock(state_.runLock);
  if (state_.stopping || !state_.interruptedLeftLocked()) return true;
  // A lock file that cannot be opened says nothing of the old processes: the records stay open,
  // and a task start logs why the lock is unavailable.
  auto taken = state_.takeTaskLockLocked();
  return taken && *taken;
}

void InterruptedWatch::probeNow() {
  {
    std::lock_guard lock(mutex_);
    probe_ = true;
  }
  wake_.notify_all();
}

bool InterruptedWatch::waitEnded(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return endedWake_.wait_for(lock, timeout, [this] { return ended_; });
}

void InterruptedWatch::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, probeGap_, [this] { return ending_ || probe_; });
    if (ending_) break;
    probe_ = false;
    lock.unlock();
    bool done = settled();
    lock.lock();
    if (done) break;
  }
  ended_ = true;
  endedWake_.notify_all();
}

}  // namespace my_server
