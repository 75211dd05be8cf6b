// The history's intake: one thread that runs, in order, the recording work its callers must not
// wait for (the status reader's above all).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace history {

class Intake {
 public:
  /// Starts the thread.
  Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  /// Stops it (stop).
  ~Intake();

  /// Runs job on the intake's thread, after every job deferred before it.
  void defer(std::function<void()> job);

  /// Waits until the jobs deferred before the call have run.
  void wait();

  /// Runs the jobs deferred before, then ends the thread; later jobs are not run.
  void stop();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ran_;
  std::deque<std::function<void()>> jobs_;
  /// How many jobs were deferred and run.
  std::uint64_t deferred_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace history
