#include "launcher/subprocess.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

namespace launcher {
namespace {

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a pid must fit where a handler reads it");

/// The child that passed-on signals go to; 0 while none runs. Changed only while those signals
/// are blocked, and only while the child has not been reaped, so that its pid is never another
/// process's.
volatile sig_atomic_t passOnTo = 0;

void passOnSignal(int signal) {
  const int savedErrno = errno;
  const pid_t child = passOnTo;
  if (child > 0) kill(child, signal);
  errno = savedErrno;
}

std::vector<char*> cStrings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

/// Waits until the child has ended and reaps it; signals to pass on are sent to it until then.
void waitPassingOn(pid_t pid, const std::vector<int>& passOn, const sigset_t& passOnSet) {
  struct sigaction forward = {};
  forward.sa_handler = passOnSignal;
  sigfillset(&forward.sa_mask);
  std::vector<struct sigaction> old(passOn.size());
  passOnTo = pid;
  for (size_t i = 0; i < passOn.size(); ++i) sigaction(passOn[i], &forward, &old[i]);
  // What came while the child was being started is handled now.
  sigprocmask(SIG_UNBLOCK, &passOnSet, nullptr);

  // The child is left unreaped until no signal can be sent to it any more.
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_BLOCK, &passOnSet, nullptr);
  passOnTo = 0;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < passOn.size(); ++i) {
    sigaction(passOn[i], &ignore, nullptr);  // drops one that came since the child ended
    sigaction(passOn[i], &old[i], nullptr);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

result::Result<void> runAndWait(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& env,
                                const std::vector<int>& passOn) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldInt, oldQuit;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  // Signals to pass on are held back until the child runs: one that comes before has a child
  // to go to once they are let through.
  sigset_t held, passOnSet, oldMask;
  sigemptyset(&passOnSet);
  for (int signal : passOn) sigaddset(&passOnSet, signal);
  held = passOnSet;
  sigaddset(&held, SIGCHLD);
  sigprocmask(SIG_BLOCK, &held, &oldMask);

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
  if (err == 0) waitPassingOn(pid, passOn, passOnSet);

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (err != 0) return result::fail("posix_spawnp " + argv[0] + ": " + strerror(err));
  return {};
}

}  // namespace launcher
