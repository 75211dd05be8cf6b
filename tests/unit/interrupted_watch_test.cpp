#include "my_server/interrupted_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

  /// How many ended events the history holds for the task: one once it is closed, never two.
  std::size_t endings() {
    [[maybe_unused]] auto flushed = state_.history->flush();
    auto events = state_.history->taskEvents(cut_.id, 0, 100);
    EXPECT_TRUE(events) << events.error();
    if (!events) return 0;
    return static_cast<std::size_t>(std::count_if(
        events->begin(), events->end(), [](auto& e) { return e.kind == events::Kind::kEnded; }));
  }

  fs::path dir_;
  my_server::State state_;
  events::TaskRecord cut_;
  std::unique_ptr<sollet::TaskLock> oldProcess_;
};

/// Long enough that the watcher never tries by itself while a test runs: it tries when the test
/// says so (probeNow), so that who closed the records is known.
constexpr auto kNever = std::chrono::hours(1);
constexpr auto kEndedWithin = std::chrono::seconds(5);

TEST_F(InterruptedWatchTest, TheTaskIsCurrentUntilTheWatcherTakesTheFreedLockAndClosesItOnce) {
  // Trying by itself, every 10 ms, and no start takes the lock.
  my_server::InterruptedWatch watch(state_, std::chrono::milliseconds(10));
  auto current = state_.currentTask();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->record, cut_);
  EXPECT_FALSE(current->supervised);
  EXPECT_FALSE(current->live);
  EXPECT_FALSE(committed().endedAt);
  EXPECT_FALSE(watch.waitEnded(std::chrono::milliseconds(0)));

  oldProcess_.reset();
  ASSERT_TRUE(watch.waitEnded(kEndedWithin)) << "the watcher went on after closing them";
  events::TaskRecord closed = committed();
  EXPECT_EQ(closed.status, 4u);
  EXPECT_EQ(closed.reason, std::string(recording::kInterruptedReason));
  EXPECT_EQ(endings(), 1u);
  EXPECT_FALSE(state_.currentTask());
  // The lock is the service's now, and a start closes nothing again.
  std::lock_guard lock(state_.runLock);
  EXPECT_TRUE(state_.taskLock);
  auto again = state_.takeTaskLockLocked();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(committed(), closed);
  EXPECT_EQ(endings(), 1u);
}

TEST_F(InterruptedWatchTest, AStartThatTakesTheLockFirstClosesThemAndTheWatcherThenEnds) {
  my_server::InterruptedWatch watch(state_, kNever);
  oldProcess_.reset();
  {
    std::lock_guard lock(state_.runLock);
    auto taken = state_.takeTaskLockLocked();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    EXPECT_FALSE(state_.interruptedLeftLocked());
  }
  // Closed by the start: the watcher has not tried since the lock was freed.
  EXPECT_EQ(committed().status, 4u);
  EXPECT_FALSE(watch.waitEnded(std::chrono::milliseconds(0)));
  watch.probeNow();
  ASSERT_TRUE(watch.waitEnded(kEndedWithin)) << "the watcher went on with nothing to watch";
  EXPECT_EQ(endings(), 1u);
}

TEST_F(InterruptedWatchTest, AStopEndsTheWatchAndLeavesThemOpen) {
  my_server::InterruptedWatch watch(state_, kNever);
  {
    std::lock_guard lock(state_.runLock);
    state_.stopping = true;
  }
  oldProcess_.reset();
  // Its next try finds the service stopping: it ends without taking the free lock.
  watch.probeNow();
  ASSERT_TRUE(watch.waitEnded(kEndedWithin));
  EXPECT_FALSE(committed().endedAt);
  EXPECT_EQ(endings(), 0u);
  EXPECT_TRUE(state_.currentTask());
}

TEST_F(InterruptedWatchTest, WithTheLockFreeAtTheStartNoWatcherIsLeftRunning) {
  oldProcess_.reset();
  my_server::InterruptedWatch watch(state_, kNever);
  EXPECT_TRUE(watch.waitEnded(std::chrono::milliseconds(0)));
  EXPECT_EQ(committed().status, 4u);
  EXPECT_EQ(endings(), 1u);
}

}  // namespace
