/*
 * Runs the task lock against a real file in a temporary directory and checks who may hold it, how
 * long it lasts and which places for it are refused. The fixture makes that directory before each
 * test and removes it afterwards, and its helper treats a busy lock as a null result but a failed
 * attempt as a test failure. The lock tests pass a descriptor on by dup or fork and then try to
 * take the lock again. The parameterised test lays out one directory state per case and compares
 * the returned path or the end of the error.
 */
#include "sollet/task_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

class TaskLockTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("task_lock_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "task.lock").string();
  }
  // The parent_missing case deletes dir_ itself; remove_all accepts a path that is already gone.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// The lock at path_, or null while another holder has it; failing to try fails the test.
  std::unique_ptr<sollet::TaskLock> take() {
    auto taken = sollet::TaskLock::take(path_);
    EXPECT_TRUE(taken) << taken.error();
    // An error also gives null, but the expectation above has by then failed the test, so it
    // cannot pass for a busy lock.
    return taken ? std::move(*taken) : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(TaskLockTest, IsHeldUntilItsLastHolderCloses) {
  auto first = take();
  ASSERT_TRUE(first);
  ASSERT_GE(first->fd(), 0);
  // Close-on-exec doesn't affect fork or dup, which the tests below rely on to share the lock.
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
    // The child must drop its own write end, or its read would never see end of file and it would
    // never exit.
    close(go[1]);
    char byte;
    [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);  // holds the inherited lock until told
    // _exit leaves without running the test program's exit handlers or the fixture's TearDown in
    // the child.
    _exit(0);
  }
  close(go[0]);
  lock.reset();
  EXPECT_FALSE(take());
  close(go[1]);
  // The child's descriptor is surely closed only once it has exited, so the wait must come before
  // the last attempt.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(take());
}

TEST_F(TaskLockTest, AnUnusableLockFileFailsNamingIt) {
  // The link dangles, so the last expectation shows that taking the lock didn't create a file
  // through it.
  std::filesystem::create_symlink(path_ + ".target", dir_ / "link.lock");
  for (const std::string& path :
       {(dir_ / "missing" / "task.lock").string(), (dir_ / "link.lock").string()}) {
    auto lock = sollet::TaskLock::take(path);
    EXPECT_FALSE(lock) << path;
    EXPECT_TRUE(lock.error().starts_with(path + ": ")) << lock.error();
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".target"));
}

/// A runtime directory as lockPathIn may find it, and what it answers.
struct RuntimeDirCase {
  const char* name;
  std::function<void(const std::filesystem::path& dir)> plant;
  bool otherOwner;      ///< Asks for a directory of another uid than ours.
  std::string failure;  ///< The end of the error, or empty when the lock's path is given.
};

class RuntimeDir : public TaskLockTest, public testing::WithParamInterface<RuntimeDirCase> {};

TEST_P(RuntimeDir, HoldsTheLockOnlyWhereNoOneElseMayWrite) {
  auto dir = dir_ / "run";
  GetParam().plant(dir);
  // The directory stays ours and only the expected owner changes: with uid 1000 the call asks for
  // 1001, and the error must name 1000.
  uid_t owner = geteuid() + (GetParam().otherOwner ? 1 : 0);
  auto path = sollet::lockPathIn(dir.string(), owner);
  if (GetParam().failure.empty()) {
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir / "dorvane-task.lock").string());
    struct stat info;
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 022 covers write permission for group and others: mode 0755 gives 0, while 0770 gives 020.
    EXPECT_EQ(info.st_mode & 022, 0u);
  } else {
    ASSERT_FALSE(path) << *path;
    EXPECT_TRUE(path.error().ends_with(GetParam().failure)) << path.error();
  }
}

namespace fs = std::filesystem;

INSTANTIATE_TEST_SUITE_P(
    Places, RuntimeDir,
    testing::Values(
        RuntimeDirCase{"missing_is_made", [](const fs::path&) {}, false, ""},
        RuntimeDirCase{"own_private_dir",
                       [](const fs::path& d) {
                         fs::create_directory(d);
                         fs::permissions(d, fs::perms::owner_all);
                       },
                       false, ""},
        RuntimeDirCase{"group_writable",
                       [](const fs::path& d) {
                         fs::create_directory(d);
                         // Set explicitly because the umask may strip group write from a newly
                         // created directory.
                         fs::permissions(d, fs::perms::owner_all | fs::perms::group_all);
                       },
                       false, "others may write in it"},
        RuntimeDirCase{"world_writable_sticky",
                       [](const fs::path& d) {
                         fs::create_directory(d);
                         fs::permissions(d, fs::perms::all | fs::perms::sticky_bit);
                       },
                       false, "others may write in it"},
        RuntimeDirCase{"another_users", [](const fs::path& d) { fs::create_directory(d); }, true,
                       "owned by uid " + std::to_string(geteuid())},
        RuntimeDirCase{"link_to_a_directory",
                       [](const fs::path& d) {
                         // The target is a real directory, so only the link itself can be the
                         // reason for refusal.
                         fs::create_directory(d.parent_path() / "elsewhere");
                         fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
                       },
                       false, "not a directory"},
        RuntimeDirCase{"a_file", [](const fs::path& d) { std::ofstream(d.string()) << "x"; }, false,
                       "not a directory"},
        RuntimeDirCase{"parent_missing", [](const fs::path& d) { fs::remove_all(d.parent_path()); },
                       false, "No such file or directory"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
