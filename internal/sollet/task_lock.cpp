#include "sollet/task_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "servicelog/servicelog.hpp"

namespace sollet {

std::unique_ptr<TaskLock> TaskLock::Take(const std::string& path) {
  // O_NOFOLLOW: in a shared /tmp, a link planted at the path must not make us create or lock
  // some other file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return std::unique_ptr<TaskLock>(new TaskLock(fd));
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    errno = error;
  }
  servicelog::write({"dorvane [task lock unavailable]", path + ": " + std::strerror(errno)});
  return std::unique_ptr<TaskLock>(new TaskLock(-1));
}

TaskLock::~TaskLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sollet
