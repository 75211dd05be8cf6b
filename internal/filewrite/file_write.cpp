/*
 * Writes a buffer to a descriptor in as many calls as it takes, then closes it.
 */
#include "filewrite/file_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace filewrite {

result::Result<void> writeAndClose(int fd, std::string_view bytes, const std::string& name) {
  std::size_t done = 0;
  int writeErrno = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes sets no errno, so EIO reports it.
    if (count <= 0) {
      writeErrno = count < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  // The write's error outranks the close's.
  if (::close(fd) != 0 && writeErrno == 0) writeErrno = errno;
  if (writeErrno != 0) return result::fail("write " + name + ": " + std::strerror(writeErrno));
  return {};
}

}  // namespace filewrite
