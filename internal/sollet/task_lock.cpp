#include "sollet/task_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<TaskLock>();
    errno = error;
  }
  return result::fail(path + ": " + std::strerror(errno));
}

TaskLock::~TaskLock() { ::close(fd_); }

}  // namespace sollet
