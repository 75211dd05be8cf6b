// The task lock: held by every process of a task for as long as any of them lives.
//
// The service takes an flock on kTaskLockPath before it starts its first launcher and keeps it for
// as long as it lives. Every launcher inherits the locked descriptor as its descriptor 3, as do
// tar, python3 and anything else a task starts without closing it, so the lock is released only
// when the service and the last of them have ended. A service that was restarted while a task ran
// therefore finds the lock held and starts no task until every process of the old one is gone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "result/result.hpp"

namespace sollet {

/// Where the lock lives by default: beside the other fixed names of the service in /tmp. Any local
/// user can create and lock that file first, so a service running as root keeps its lock in
/// kRuntimeDir instead, and --lock-file names any other place.
inline constexpr const char* kTaskLockPath = "/tmp/dorvane-task.lock";

/// The directory, writable by root alone, where a service running as root keeps its lock.
inline constexpr const char* kRuntimeDir = "/run/dorvane";

/// The lock's file name in kRuntimeDir.
inline constexpr const char* kTaskLockName = "dorvane-task.lock";

/// The lock's path in dir, made (mode 0755) when missing. Fails unless dir is then a directory
/// (not a link) owned by owner that no one else may write in: a lock there cannot be taken first
/// by another user.
result::Result<std::string> lockPathIn(const std::string& dir, uid_t owner);

/// The descriptor number at which a task's launcher finds the lock.
inline constexpr int kTaskLockFd = 3;

class TaskLock {
 public:
  /// Takes the lock on the file at path (created if absent) without waiting. Null when another
  /// process holds it. Fails when the file cannot be opened or locked at all.
  static result::Result<std::unique_ptr<TaskLock>> take(const std::string& path);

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
