/*
 * Opens the file once, judges the open descriptor and reads it whole into lines. Type, owner and
 * mode come from fstat on that descriptor, so the file judged is the file read even if the path is
 * replaced meanwhile. These checks come before the first read; the size limit is applied while
 * reading. Every way out after a successful open closes the descriptor.
 */
#include "secretfile/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace secretfile {

result::Result<std::vector<std::string>> readLines(const std::filesystem::path& path,
                                                   std::optional<uid_t> owner) {
  const std::string name = path.string();
  // O_NONBLOCK: a FIFO at the path must not hold anything up; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return result::fail("open " + name + ": " + std::strerror(errno));
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return result::fail(name + ": " + why);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return result::fail("stat " + name + ": " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (owner && info.st_uid != *owner) {
    return refuse("owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
                  std::to_string(*owner));
  }
  // Tests the group and other bits: 0640 & 077 is 040 and is refused, 0400 & 077 is 0 and passes.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refuse(std::string("mode ") + mode +
                  " lets others read or change it; make it 0600 or stricter (chmod 600 " + name +
                  ")");
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return result::fail("read " + name + ": " + std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Counts the bytes read rather than fstat's size, so a file that grows meanwhile is caught
    // too; 4096 bytes pass, 4097 do not.
    if (text.size() > kMaxBytes) return refuse("longer than a secret can be");
  }
  ::close(fd);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts: "a\r\nb" gives "a" and "b". An empty file
    // gives no lines.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace secretfile
