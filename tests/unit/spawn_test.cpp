#include "sollet/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

/// The signal set of field name ("SigBlk", "SigIgn") in a /proc/<pid>/status text.
std::uint64_t signalField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return 0;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

/// What a child started by spawn reads in its own /proc/self/status.
std::string childStatus() {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto pid = sollet::spawn("/bin/cat", {"cat", "/proc/self/status"}, in, out[1], STDERR_FILENO, -1);
  sollet::closeAll({in, out[1]});
  EXPECT_TRUE(pid) << pid.error();
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(out[0]);
  if (pid) waitpid(*pid, nullptr, 0);
  return text;
}

// The service blocks its stop signals in every thread and ignores SIGPIPE; a child gets neither.
TEST(Spawn, ChildHasNoSignalBlockedAndSigpipeByDefault) {
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  auto pipeBefore = signal(SIGPIPE, SIG_IGN);
  std::string status = childStatus();
  signal(SIGPIPE, pipeBefore);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  EXPECT_EQ(signalField(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(signalField(status, "SigIgn") & bit(SIGPIPE), 0u) << status;
}

}  // namespace
