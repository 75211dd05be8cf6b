// Closing the records of tasks that outlived a restart of the service, once their last process
// has ended.
//
// Every process of a task holds the task lock (sollet/task_lock.hpp), so a restarted service that
// finds the lock held knows that some process of an earlier task lives on. Its record stays open
// (GET /api/tasks/current shows it) until the lock can be taken: the watcher tries about once a
// second, and State::takeTaskLockLocked closes the records when it succeeds, as it does for a task
// start, under runLock, so that the two never both close them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "my_server/state.hpp"

namespace my_server {

/// How often the watcher tries the task lock.
inline constexpr std::chrono::seconds kInterruptedProbeGap{1};

class InterruptedWatch {
 public:
  /// Tries the lock once at once; while tasks that outlived a restart are still open after that,
  /// a thread tries again every probeGap until they are closed (by it or by a task start) or the
  /// service is stopping. state outlives the watcher.
  explicit InterruptedWatch(State& state,
                            std::chrono::steady_clock::duration probeGap = kInterruptedProbeGap);
  InterruptedWatch(const InterruptedWatch&) = delete;
  InterruptedWatch& operator=(const InterruptedWatch&) = delete;
  /// Ends the thread, if it still runs, and waits for it.
  ~InterruptedWatch();

  /// Has the thread try once more now, without waiting for the gap to pass.
  void probeNow();

  /// Waits at most timeout for the watch to have ended (there was nothing to watch for, or its
  /// thread has returned); whether it has.
  bool waitEnded(std::chrono::steady_clock::duration timeout);

 private:
  /// Whether there is no more to watch for; tries the lock when there is. Takes runLock.
  bool settled();
  void watch();

  State& state_;
  const std::chrono::steady_clock::duration probeGap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  /// Wakes waitEnded.
  std::condition_variable endedWake_;
  bool ending_ = false;  ///< Guarded by mutex_.
  bool probe_ = false;   ///< A try asked for by probeNow. Guarded by mutex_.
  bool ended_ = false;   ///< Guarded by mutex_.
  std::thread thread_;
};

}  // namespace my_server
