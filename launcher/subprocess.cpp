#include "launcher/subprocess.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

namespace launcher {
namespace {

std::vector<char*> cStrings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

result::Result<void> runAndWait(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& env) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldInt, oldQuit;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigset_t chld, oldMask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &oldMask);

  // The child gets back what we had: SIGINT and SIGQUIT at their default unless we were started
  // with them ignored (then they stay ignored across exec), and our old mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  if (oldInt.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (oldQuit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &oldMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  std::vector<char*> argvPtrs = cStrings(argv);
  std::vector<char*> envPtrs = cStrings(env);
  pid_t pid;
  const int err =
      posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  if (err == 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (err != 0) return result::fail("posix_spawnp " + argv[0] + ": " + strerror(err));
  return {};
}

}  // namespace launcher
