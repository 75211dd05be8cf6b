// The task lock: held by every process of a task for as long as any of them lives.
//
// The service takes an flock on kTaskLockPath before it starts its first launcher and keeps it for
// as long as it lives. Every launcher inherits the locked descriptor as its descriptor 3, as do
// tar, python3 and anything else a task starts without closing it, so the lock is released only
// when the service and the last of them have ended. A service that was restarted while a task ran
// therefore finds the lock held and starts no task until every process of the old one is gone.
#pragma once

#include <memory>
#include <string>

#include "result/result.hpp"

namespace sollet {

/// Where the lock lives: beside the other fixed names of the service in /tmp.
inline constexpr const char* kTaskLockPath = "/tmp/dorvane-task.lock";

/// The descriptor number at which a task's launcher finds the lock.
inline constexpr int kTaskLockFd = 3;

class TaskLock {
 public:
  /// Takes the lock on the file at path (created if absent) without waiting. Null when another
  /// process holds it. Fails when the file cannot be opened or locked at all.
  static result::Result<std::unique_ptr<TaskLock>> take(const std::string& path = kTaskLockPath);

  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  /// Closes the service's descriptor; the lock lives on in the processes of its tasks.
  ~TaskLock();

  /// The locked descriptor (close-on-exec).
  int fd() const { return fd_; }

 private:
  explicit TaskLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace sollet
