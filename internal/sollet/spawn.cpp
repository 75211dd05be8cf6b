/*
 * Finds a program through PATH and starts it as a child whose descriptors, process group and
 * signal state are set here rather than left to inheritance. The file actions and attributes are
 * filled first, one posix_spawn call applies them all, and both objects are destroyed before its
 * outcome is looked at. Failures come back as results that carry text.
 */
#include "sollet/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sollet/task_lock.hpp"

extern char** environ;

namespace sollet {

result::Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // With "/bin::/usr/bin" the rounds see "/bin", then "", then "/usr/bin"; the empty entry
    // becomes "./" plus the name.
    dirs = colon == dirs.npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += name;
    struct stat info;
    // Directories are excluded because their execute bits mean search permission.
    if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        (info.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
  }
  return result::fail(std::string(name) + ": executable file not found in $PATH");
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

result::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int in,
                            int out, int err, int lock) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child performs these actions in the order they are added, so the duplicates must come
  // before the close that would remove their sources.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (lock >= 0) {
    posix_spawn_file_actions_adddup2(&actions, lock, kTaskLockFd);
    // Closing starts at 4 with a lock and at 3 without one.
    firstClosed = kTaskLockFd + 1;
  }
  // Sockets opened by the HTTP layer are not close-on-exec; this closes them and anything else.
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

  sigset_t defaults, mask;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so it has to be reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (failed != 0) return result::fail(std::strerror(failed));
  return pid;
}

}  // namespace sollet
