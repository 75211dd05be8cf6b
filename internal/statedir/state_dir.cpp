/*
 * Picks the directory for the service's state and creates directories and files that only their
 * owner can use. The system directory is tried first, by actually creating it, and the per-user
 * candidates are only computed from the environment, so the caller has to create those.
 */
#include "statedir/state_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace statedir {

result::Result<std::filesystem::path> defaultStateDir(const std::filesystem::path& systemDir) {
  // Creating files in a directory takes search permission as well as write permission.
  if (makePrivateDirectories(systemDir) && ::access(systemDir.c_str(), W_OK | X_OK) == 0) {
    return systemDir;
  }

  // As the XDG base directory rules have it, a relative XDG_STATE_HOME is ignored.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "dorvane";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "dorvane";
  }
  return result::fail("no state directory: " + systemDir.string() +
                      " is not writable and neither XDG_STATE_HOME nor HOME is set");
}

result::Result<void> makePrivateDirectories(const std::filesystem::path& dir) {
  std::filesystem::path made;
  // For "/var/lib/dorvane" the prefixes are "/", "/var", "/var/lib" and the whole path.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) continue;
    // Kept because the stat below may replace the reason mkdir failed. That reason matters only if
    // no directory is there, whichever error mkdir gave.
    int error = errno;
    struct stat info;
    if (::stat(made.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return result::fail("mkdir " + dir.string() + ": " + made.string() + ": " +
                        std::strerror(error));
  }
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) {
    return result::fail("stat " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return result::fail(dir.string() + ": not a directory");
  return {};
}

result::Result<void> makePrivateFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return result::fail("open " + file.string() + ": " + std::strerror(errno));
  struct stat info;
  bool tightened = ::fstat(fd, &info) == 0 &&
                   ((info.st_mode & 077) == 0 || ::fchmod(fd, info.st_mode & 0700) == 0);
  int error = errno;
  ::close(fd);
  if (!tightened) return result::fail("chmod " + file.string() + ": " + std::strerror(error));
  return {};
}

}  // namespace statedir
