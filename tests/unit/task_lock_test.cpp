#include "sollet/task_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class TaskLockTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("task_lock_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "task.lock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// The lock at path_, or null while another holder has it; failing to try fails the test.
  std::unique_ptr<sollet::TaskLock> take() {
    auto taken = sollet::TaskLock::take(path_);
    EXPECT_TRUE(taken) << taken.error();
    return taken ? std::move(*taken) : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(TaskLockTest, IsHeldUntilItsLastHolderCloses) {
  auto first = take();
  ASSERT_TRUE(first);
  ASSERT_GE(first->fd(), 0);
  EXPECT_EQ(fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(take());

  // A copy of the descriptor, as a launcher inherits it, keeps the lock after the service's own
  // descriptor is closed.
  int inherited = dup(first->fd());
  first.reset();
  EXPECT_FALSE(take());
  close(inherited);
  EXPECT_TRUE(take());
}

TEST_F(TaskLockTest, IsHeldByAChildProcessThatOutlivesTheTaker) {
  auto lock = take();
  ASSERT_TRUE(lock);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte;
    [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);  // holds the inherited lock until told
    _exit(0);
  }
  close(go[0]);
  lock.reset();
  EXPECT_FALSE(take());
  close(go[1]);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(take());
}

TEST_F(TaskLockTest, AnUnusableLockFileFailsNamingIt) {
  std::filesystem::create_symlink(path_ + ".target", dir_ / "link.lock");
  for (const std::string& path :
       {(dir_ / "missing" / "task.lock").string(), (dir_ / "link.lock").string()}) {
    auto lock = sollet::TaskLock::take(path);
    EXPECT_FALSE(lock) << path;
    EXPECT_TRUE(lock.error().starts_with(path + ": ")) << lock.error();
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".target"));
}

}  // namespace
