/*
 * Takes a non-blocking exclusive flock and chooses a directory fit to hold its file. The lock
 * belongs to the open file description, so duplicates of the descriptor in child processes keep it
 * held after the destructor closes this one.
 */
#include "sollet/task_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sollet {

result::Result<std::unique_ptr<TaskLock>> TaskLock::take(const std::string& path) {
  // O_NOFOLLOW: in a shared /tmp, a link planted at the path must not make us create or lock
  // some other file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return std::unique_ptr<TaskLock>(new TaskLock(fd));
    // Saved because close may overwrite errno; it is put back for the message below.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<TaskLock>();
    errno = error;
  }
  return result::fail(path + ": " + std::strerror(errno));
}

result::Result<std::string> lockPathIn(const std::string& dir, uid_t owner) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return result::fail("mkdir " + dir + ": " + std::strerror(errno));
  }
  struct stat info;
  // lstat does not follow a link at dir, so the directory test refuses one.
  if (::lstat(dir.c_str(), &info) != 0) {
    return result::fail("stat " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return result::fail(dir + ": not a directory");
  if (info.st_uid != owner) {
    return result::fail(dir + ": owned by uid " + std::to_string(info.st_uid));
  }
  // Mode 0775 leaves 020 here and is refused; 0755 leaves 0.
  if ((info.st_mode & 022) != 0) return result::fail(dir + ": others may write in it");
  return dir + "/" + kTaskLockName;
}

TaskLock::~TaskLock() { ::close(fd_); }

}  // namespace sollet
