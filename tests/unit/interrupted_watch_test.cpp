#include "my_server/interrupted_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "recording/task_recorder.hpp"
#include "sollet/task_lock.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

/// A state whose history holds one task recorded as running before a restart, and whose task
/// lock is held by "a process of that task": another open file of the test's own.
class InterruptedWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testdir::make("watch");
    auto opened = history::History::open({.stateDir = dir_ / "state"});
    ASSERT_TRUE(opened) << opened.error();
    state_.history = std::move(*opened);
    state_.taskLockPath = (dir_ / "task.lock").string();
    events::TaskRecord task;
    task.taskName = "/tmp/task.json";
    task.submittedAt = "2026-12-16T07:40:01.000Z";
    task.id = state_.history->startTask(task, {std::nullopt, "none"}).taskId;
    auto committed = state_.history->flush();
    ASSERT_TRUE(committed) << committed.error();
    auto record = state_.history->task(task.id);
    ASSERT_TRUE(record && *record);
    cut_ = **record;
    state_.setInterrupted({cut_});
    auto held = sollet::TaskLock::take(state_.taskLockPath);
    ASSERT_TRUE(held && *held);
    oldProcess_ = std::move(*held);
  }
  void TearDown() override {
    state_.history.reset();
    testdir::remove(dir_);
  }

  /// The task's record as committed.
  events::TaskRecord committed() {
    [[maybe_unused]] auto flushed = state_.history->flush();
    auto record = state_.history->task(cut_.id);
    EXPECT_TRUE(record && *record);
    return record && *record ? **record : events::TaskRecord{};
  }

  /// Waits up to 5 s for the task to be closed; whether it was.
  bool closedSoon() {
    for (int i = 0; i < 500; ++i) {
      if (committed().endedAt) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
  my_server::State state_;
  events::TaskRecord cut_;
  std::unique_ptr<sollet::TaskLock> oldProcess_;
};

TEST_F(InterruptedWatchTest, TheTaskIsCurrentUntilTheLockIsFreeThenClosedOnce) {
  my_server::InterruptedWatch watch(state_);
  auto current = state_.currentTask();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->record, cut_);
  EXPECT_FALSE(current->supervised);
  EXPECT_FALSE(current->live);
  EXPECT_FALSE(committed().endedAt);

  oldProcess_.reset();
  ASSERT_TRUE(closedSoon());
  events::TaskRecord closed = committed();
  EXPECT_EQ(closed.status, 4u);
  EXPECT_EQ(closed.reason, std::string(recording::kInterruptedReason));
  EXPECT_FALSE(state_.currentTask());
  // The lock is the service's now, and the records are not closed again.
  std::lock_guard lock(state_.runLock);
  EXPECT_TRUE(state_.taskLock);
  auto again = state_.takeTaskLockLocked();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(committed(), closed);
}

TEST_F(InterruptedWatchTest, AStartThatTakesTheLockFirstClosesThemAndTheWatcherEnds) {
  my_server::InterruptedWatch watch(state_);
  oldProcess_.reset();
  {
    std::lock_guard lock(state_.runLock);
    auto taken = state_.takeTaskLockLocked();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    EXPECT_FALSE(state_.interruptedLeftLocked());
  }
  EXPECT_EQ(committed().status, 4u);
}

TEST_F(InterruptedWatchTest, AStopEndsTheWatchAndLeavesThemOpen) {
  my_server::InterruptedWatch watch(state_);
  {
    std::lock_guard lock(state_.runLock);
    state_.stopping = true;
  }
  oldProcess_.reset();
  // Two tries' time: a watcher that went on would have closed them by now.
  std::this_thread::sleep_for(2 * my_server::kInterruptedProbeGap);
  EXPECT_FALSE(committed().endedAt);
  EXPECT_TRUE(state_.currentTask());
}

}  // namespace
