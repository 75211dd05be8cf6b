/*
 * Exercises the path from a task's child process to the status a caller sees. The first part feeds
 * text to the pure steps: decoding a status line over earlier information, reading a process state
 * from a /proc tree, and writing the run configuration. The rest drives sollet::Runner itself,
 * first without a child and then with a shell script in the launcher's place, which reports status
 * on stdout and takes a command on stdin. Those tests change PATH for the whole process, and
 * status arrives asynchronously, so they poll for it.
 */
#include "sollet/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace sollet {

// Has to live in namespace sollet, where GoogleTest finds it by argument-dependent lookup and
// prints readable fields in failures.
void PrintTo(const TaskInfo& info, std::ostream* os) {
  *os << "{" << info.BlockNavigation << ", " << info.Status << ", " << info.Log << "}";
}

}  // namespace sollet

namespace {

using sollet::TaskInfo;

// Its values differ from a default TaskInfo, so a field that was kept can be told from one that
// was reset.
const TaskInfo kEarlier{"0.1", 1, "earlier log"};

struct Accepted {
  const char* name;
  const char* line;
  TaskInfo expected;
};

class StatusLineAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(StatusLineAccepted, UpdatesTheEarlierInfo) {
  auto info = sollet::decodeStatusLine(GetParam().line, kEarlier);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(*info, GetParam().expected);
}

// An absent or null member keeps the earlier value, but an empty log replaces it. Names match in
// either letter case and the later of two wins, so status 0 followed by Status 2 gives 2. A status
// nested inside another member does not count. 4294967295 is the largest 32-bit unsigned value.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineAccepted,
    testing::Values(
        Accepted{"without_log_keeps_log",
                 R"({"status": 2, "blockNavigation": "0.3"})",
                 {"0.3", 2, "earlier log"}},
        Accepted{"with_log",
                 R"({"status": 4, "blockNavigation": "1.4", "log": "'condition'"})",
                 {"1.4", 4, "'condition'"}},
        Accepted{"empty_log_clears",
                 R"({"status": 1, "blockNavigation": "1", "log": ""})",
                 {"1", 1, ""}},
        Accepted{"nulls_keep", R"({"status": null, "blockNavigation": null, "log": null})",
                 kEarlier},
        Accepted{"any_letter_case",
                 R"({"STATUS": 3, "BlockNavigation": "7", "LOG": "x"})",
                 {"7", 3, "x"}},
        Accepted{"later_member_wins", R"({"status": 0, "Status": 2})", {"0.1", 2, "earlier log"}},
        Accepted{"other_members_ignored",
                 R"({"x": [1, {"status": 9}], "status": 0})",
                 {"0.1", 0, "earlier log"}},
        Accepted{
            "largest_status", R"({"status": 4294967295})", {"0.1", 4294967295u, "earlier log"}},
        Accepted{"white_space_around", " {\"status\":0} \t", {"0.1", 0, "earlier log"}},
        Accepted{"empty_object", "{}", kEarlier}),
    [](const auto& test) { return std::string(test.param.name); });

class StatusLineRejected : public testing::TestWithParam<const char*> {};

TEST_P(StatusLineRejected, GivesAnError) {
  auto info = sollet::decodeStatusLine(GetParam(), kEarlier);
  EXPECT_FALSE(info);
  EXPECT_NE(info.error(), "");
}

// The status must be written as a plain integer: 1.0 and 1e0 fail although their value is whole,
// and 4294967296 is one past the 32-bit range. Unlike white space, other text after the object is
// an error.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineRejected,
    testing::Values("", "plain text", "[]", "null", "3", R"({"status": -1})", R"({"status": 1.5})",
                    R"({"status": 1.0})", R"({"status": 1e0})", R"({"status": 4294967296})",
                    R"({"status": 123456789012345678901234567890})", R"({"status": "1"})",
                    R"({"status": true})", R"({"blockNavigation": 5})", R"({"log": ["x"]})",
                    R"({"status": 0} x)", R"({"status": 0}{})", R"({"status": 0)"));

/// A fake /proc with one status file per test.
class ZombieFixture : public testing::Test {
 protected:
  // The process id and test name keep test processes running side by side out of each other's
  // tree.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("proc-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "42");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  /// The answer for a status file that reads status; a failure fails the test.
  bool zombie(const std::string& status) {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read back. Opening it also truncates what an earlier call in the same test wrote.
    std::ofstream(root_ / "42" / "status") << status;
    auto zombie = sollet::isZombieProcess(42, root_.string());
    EXPECT_TRUE(zombie) << zombie.error();
    return zombie.valueOr(false);
  }

  std::filesystem::path root_;
};

// The first line that begins with State: decides. A process named zombie, an indented State: line
// or a later second one does not count, and a file without such a line means not a zombie rather
// than an error.
TEST_F(ZombieFixture, ReadsTheFirstStateLine) {
  EXPECT_FALSE(zombie("Name:\tpython3\nUmask:\t0022\nState:\tR (running)\nTgid:\t42\n"));
  EXPECT_TRUE(zombie("Name:\tpython3\nState:\tZ (zombie)\nTgid:\t42\n"));
  EXPECT_TRUE(zombie("State:\tZ (zombie)"));  // no final line feed
  EXPECT_FALSE(zombie("Name:\tzombie\nState:\tS (sleeping)\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(zombie("Name:\tpython3\n  State:\tZ (zombie)\n"));
  EXPECT_FALSE(zombie("Name:\tpython3\nTgid:\t42\n"));
}

// SetUp makes a directory for 42 alone, so opening the status of 43 fails with ENOENT.
TEST_F(ZombieFixture, UnreadableStatusFailsNamingTheFile) {
  auto zombie = sollet::isZombieProcess(43, root_.string());
  EXPECT_FALSE(zombie);
  EXPECT_EQ(zombie.error(),
            "open " + (root_ / "43" / "status").string() + ": " + std::strerror(ENOENT));
}

TEST(IsZombieProcess, TellsARealZombieFromALiveProcess) {
  auto self = sollet::isZombieProcess(getpid());
  ASSERT_TRUE(self) << self.error();
  EXPECT_FALSE(*self);

  pid_t child = fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  bool zombie = false;
  // Polls for about a second (500 rounds of 2 ms) while the child exits. It remains a zombie until
  // the waitpid below, so the state cannot be missed between rounds.
  for (int i = 0; i < 500 && !zombie; ++i) {
    zombie = sollet::isZombieProcess(child).valueOr(false);
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(zombie);
  // Reaping must wait until after the check, because it removes the process entry being looked at.
  waitpid(child, nullptr, 0);
}

TEST(RunConfiguration, WrapsArgsCompactlyWithSortedKeys) {
  using nlohmann::json;
  EXPECT_EQ(sollet::runConfiguration(json::object()), R"({"args":{}})");
  EXPECT_EQ(sollet::runConfiguration(nullptr), R"({"args":null})");
  EXPECT_EQ(sollet::runConfiguration(json{{"b", json::array({1.0, 1e21})}, {"a", "<&> \"q\""}}),
            R"({"args":{"a":"\u003c\u0026\u003e \"q\"","b":[1,1e+21]}})");
}

// Status 1 is reported before anything has started, so liveness has to be asked of Alive, not read
// from the status. The three commands must be harmless without a child.
TEST(Runner, FreshRunnerRunsButIsNotAlive) {
  auto runner = sollet::Runner::New("task.json");
  auto reply = runner->QueryStatus();
  EXPECT_EQ(reply.TaskName, "task.json");
  EXPECT_EQ(*reply.TaskInfo, (TaskInfo{"0", 1, ""}));
  EXPECT_FALSE(runner->Alive());
  runner->Stop();
  runner->Cont();
  runner->Cancel();
  EXPECT_FALSE(runner->Alive());
}

// A failed start leaves the Runner as it was: not alive, with status 1.
TEST(Runner, LauncherMissingFromPathFailsTheRun) {
  setenv("PATH", "/nonexistent-dir", 1);
  auto runner = sollet::Runner::New("task.json");
  auto run = runner->Run(nlohmann::json::object());
  EXPECT_FALSE(run);
  EXPECT_EQ(run.error(), "plorn.sollet.exe: executable file not found in $PATH");
  EXPECT_FALSE(runner->Alive());
  EXPECT_EQ(runner->QueryStatus().TaskInfo->Status, 1u);
}

/// A stand-in plorn.sollet.exe, first on PATH while the test runs. It writes its arguments, its
/// pid and the first line it reads on stdin into files beside itself, reports one status line,
/// and ends with exit status 7: after a final status line if that stdin line was a Cancel, without
/// one otherwise. Each stream also gets an error line.
class StandInLauncher : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name from
    // here on.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::path launcher = dir_ / "plorn.sollet.exe";
    // The script writes argv and pid before its first status line, so both files are complete once
    // a test has seen that status. Likewise the stdin file is written before the final status and
    // the exit. The stream is a temporary because a file still open for writing cannot be executed
    // on Linux.
    std::ofstream(launcher) << R"(#!/bin/sh
here=${0%/*}
printf '%s\n' "$@" > "$here/argv"
echo $$ > "$here/pid"
echo '{"status": 1, "blockNavigation": "0.1", "log": "started"}'
echo 'first error line' >&2
IFS= read -r line
printf '%s\n' "$line" > "$here/stdin"
case "$line" in
  *'"Cancel"'*) echo '{"status": 3, "blockNavigation": "0.2", "log": "canceled"}' ;;
esac
echo 'last error line' >&2
exit 7
)";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  /// What the stand-in wrote into its file name.
  std::string written(const char* name) const {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  /// Waits up to ten seconds for done to hold.
  template <class Done>
  static bool eventually(Done done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try, since done may have come true during the final sleep.
    return done();
  }

  std::filesystem::path dir_;
  std::string savedPath_;
};

struct CommandCase {
  const char* name;
  // A member pointer lets one test body issue a different command per case.
  void (sollet::Runner::*command)();
  const char* line;  ///< What the child reads on its stdin.
  TaskInfo last;     ///< The status once the child has ended.
};

class RunnerWithChild : public StandInLauncher, public testing::WithParamInterface<CommandCase> {};

TEST_P(RunnerWithChild, ReadsStatusWritesTheCommandAndReapsTheChild) {
  auto runner = sollet::Runner::New("task.json");
  auto run = runner->Run(nlohmann::json{{"n", 1}});
  ASSERT_TRUE(run) << run.error();

  const TaskInfo started{"0.1", 1, "started"};
  // Waiting for this status also proves that the script is up and about to read stdin, before the
  // command is sent.
  ASSERT_TRUE(eventually([&] { return *runner->QueryStatus().TaskInfo == started; }))
      << testing::PrintToString(*runner->QueryStatus().TaskInfo);
  EXPECT_TRUE(runner->Alive());
  EXPECT_EQ(
      written("argv"),
      "--rpc-server=localhost\n--task=task.json\n--script-dir=/tmp/vellam/plorn/sollet/scripts\n"
      "--rc={\"args\":{\"n\":1}}\n");

  ((*runner).*GetParam().command)();
  EXPECT_TRUE(eventually([&] { return *runner->QueryStatus().TaskInfo == GetParam().last; }))
      << testing::PrintToString(*runner->QueryStatus().TaskInfo);
  // No polling is needed here, as the script wrote this file before the status just awaited could
  // arise.
  EXPECT_EQ(written("stdin"), std::string(GetParam().line) + "\n");
  EXPECT_FALSE(runner->Alive());

  // Nobody but the Runner waits for the child: once it is gone from the process table, the
  // Runner reaped it.
  pid_t pid = std::stoi(written("pid"));
  // Signal 0 delivers nothing and just tests for existence. A zombie still exists for kill, so
  // ESRCH appears after the child has been reaped.
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

// After Cancel the script's own final status stands despite exit status 7. After Stop there is
// none, so the Runner reports status 4 itself, keeps block 0.1, and builds the log from the exit
// status and the last stderr line.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunnerWithChild,
    testing::Values(CommandCase{"cancel_then_final_status", &sollet::Runner::Cancel,
                                R"({"Command": "Cancel"})", TaskInfo{"0.2", 3, "canceled"}},
                    CommandCase{"stop_then_ended_without_status", &sollet::Runner::Stop,
                                R"({"Command": "Stop"})",
                                TaskInfo{"0.1", 4,
                                         "the task process ended without a final status: exit "
                                         "status 7; last error output: last error line"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
