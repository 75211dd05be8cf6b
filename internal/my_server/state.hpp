// The service's state: the current Runner, and the task lock once a task has started.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "sollet/runner.hpp"
#include "sollet/task_lock.hpp"

namespace my_server {

class State {
 public:
  /// Starts with the initial Runner: no task file, status 1, not alive.
  State();

  /// The current Runner. A handler takes it once and works on that Runner throughout.
  std::shared_ptr<sollet::Runner> current() const { return current_.load(); }

  /// Makes runner the current one.
  void replace(std::shared_ptr<sollet::Runner> runner) { current_.store(std::move(runner)); }

  /// Held by /runTask from its Alive check until the new Runner has started, so that two
  /// concurrent run requests never start two tasks.
  std::mutex runLock;

  /// The task lock, from the first start on, for as long as the service lives. Guarded by
  /// runLock.
  std::unique_ptr<sollet::TaskLock> taskLock;

 private:
  std::atomic<std::shared_ptr<sollet::Runner>> current_;
};

}  // namespace my_server
