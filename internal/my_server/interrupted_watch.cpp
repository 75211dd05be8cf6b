#include "my_server/interrupted_watch.hpp"

namespace my_server {

InterruptedWatch::InterruptedWatch(State& state) : state_(state) {
  if (!settled()) thread_ = std::thread([this] { watch(); });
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

void InterruptedWatch::watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kInterruptedProbeGap, [this] { return ending_; })) {
    lock.unlock();
    bool done = settled();
    lock.lock();
    if (done) return;
  }
}

}  // namespace my_server
