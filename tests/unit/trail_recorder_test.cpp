#include "recording/trail_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

using history::MapStation;
using history::TrailPoint;
using robot::RobotState;

constexpr double kDegree = std::numbers::pi / 180;

/// A reachable robot at (x, y, theta), standing at station when one is given.
RobotState at(std::optional<double> x, std::optional<double> y, std::optional<double> theta,
              std::optional<std::string> station = std::nullopt) {
  RobotState state;
  state.reachable = true;
  state.updatedAt = "2027-01-05T02:51:07.123Z";
  state.pose = {x, y, theta, "site"};
  state.station.current = std::move(station);
  return state;
}

/// A real history in a fresh directory, a recorder on it, and the task it is told runs.
class TrailRecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testdir::make("trail-recorder");
    auto opened = history::History::open({.stateDir = dir_});
    ASSERT_TRUE(opened) << opened.error();
    history_ = std::move(*opened);
    recorder_ = std::make_unique<recording::TrailRecorder>(
        *history_, [this] { return running_; },
        [](std::string_view name) { return !name.empty() && name.find(' ') == name.npos; });
  }
  void TearDown() override {
    recorder_.reset();
    history_.reset();
    testdir::remove(dir_);
  }

  std::uint64_t startTask() {
    running_ = history_->startTask({}, {}).taskId;
    return *running_;
  }

  void observe(RobotState state) {
    recorder_->observe(std::make_shared<const RobotState>(std::move(state)), true);
  }

  std::vector<TrailPoint> trail(std::uint64_t id) {
    EXPECT_TRUE(history_->flush());
    auto points = history_->trail(id);
    EXPECT_TRUE(points) << points.error();
    return points ? *points : std::vector<TrailPoint>{};
  }

  std::vector<MapStation> stations() {
    EXPECT_TRUE(history_->flush());
    auto map = history_->map();
    EXPECT_TRUE(map) << map.error();
    return map ? map->stations : std::vector<MapStation>{};
  }

  std::filesystem::path dir_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<recording::TrailRecorder> recorder_;
  std::optional<std::uint64_t> running_;
};

std::vector<double> xsOf(const std::vector<TrailPoint>& points) {
  std::vector<double> xs;
  for (const auto& point : points) xs.push_back(point.x);
  return xs;
}

struct SampleCase {
  const char* what;
  RobotState sample;
  /// Whether it becomes a point, after the one at (0, 0, 0).
  bool kept;
};

TEST_F(TrailRecorderTest, KeepsAPointOnceTheRobotMovedOrTurnedEnough) {
  RobotState unreachable = at(1, 0, 0);
  unreachable.reachable = false;
  const SampleCase cases[] = {
      {"moved 4 cm", at(0.04, 0, 0), false},
      {"moved 5 cm", at(0.03, 0.04, 0), true},
      {"turned 1.9 degrees", at(0.03, 0.04, 1.9 * kDegree), false},
      {"turned 2 degrees", at(0.03, 0.04, 2.01 * kDegree), true},
      {"turned back across pi", at(0.03, 0.04, 2 * std::numbers::pi + 3 * kDegree), false},
      {"unreachable", unreachable, false},
      {"no theta", at(5, 5, std::nullopt), false},
      {"no x", at(std::nullopt, 5, 0), false},
      {"not finite", at(INFINITY, 5, 0), false},
      {"far", at(5, 5, 0), true},
  };
  std::uint64_t id = startTask();
  observe(at(0, 0, 0));
  std::vector<TrailPoint> expected{{id, "2027-01-05T02:51:07.123Z", 0, 0, 0}};
  for (const auto& c : cases) {
    observe(c.sample);
    if (c.kept) {
      expected.push_back(
          {id, *c.sample.updatedAt, *c.sample.pose.x, *c.sample.pose.y, *c.sample.pose.theta});
    }
    EXPECT_EQ(trail(id), expected) << c.what;
  }
}

TEST_F(TrailRecorderTest, KeepsNothingWithoutARunningTaskAndStartsEachTaskAtItsFirstSample) {
  observe(at(1, 1, 0));
  std::uint64_t first = startTask();
  observe(at(1, 1, 0));
  running_.reset();
  observe(at(2, 2, 0));
  std::uint64_t second = startTask();
  // Standing where it stood: still the new task's first point.
  observe(at(2, 2, 0));
  EXPECT_EQ(trail(first).size(), 1u);
  ASSERT_EQ(trail(second).size(), 1u);
  EXPECT_EQ(trail(second)[0].x, 2);
}

TEST_F(TrailRecorderTest, TheLastPoseATaskSawEndsItsTrailWithItsEnd) {
  std::uint64_t id = startTask();
  observe(at(0, 0, 0));
  observe(at(0.02, 0, 0));
  observe(at(0.03, 0, 0));
  EXPECT_EQ(xsOf(trail(id)), (std::vector<double>{0}));
  // Kept with the end itself: whoever reads the task ended reads the trail's end.
  ASSERT_TRUE(history_->endTask(id, 0, std::nullopt));
  EXPECT_EQ(xsOf(trail(id)), (std::vector<double>{0, 0.03}));
  // Moved a little and back: it ends where its last point is, which is not kept twice.
  std::uint64_t next = startTask();
  observe(at(5, 5, 0));
  observe(at(5.02, 5, 0));
  observe(at(5, 5, 0));
  ASSERT_TRUE(history_->endTask(next, 0, std::nullopt));
  EXPECT_EQ(xsOf(trail(next)), (std::vector<double>{5})) << "kept already: not again";
  EXPECT_EQ(xsOf(trail(id)), (std::vector<double>{0, 0.03}));
}

TEST_F(TrailRecorderTest, LearnsStationsWhereTheRobotStandsUntilAMapIsPut) {
  observe(at(1, 2, 0.5, "LM1"));
  observe(at(3, 4, std::nullopt, "LM2"));
  observe(at(1, 2, 0.5, "bad name"));
  EXPECT_EQ(stations(),
            (std::vector<MapStation>{{"LM1", 1, 2, 0.5, true}, {"LM2", 3, 4, {}, true}}));

  // Less than 5 cm is the same place; more moves the station.
  observe(at(1.03, 2, 0.5, "LM1"));
  EXPECT_EQ(stations()[0].x, 1);
  observe(at(1.2, 2, 0.5, "LM1"));
  EXPECT_EQ(stations()[0].x, 1.2);

  ASSERT_TRUE(history_->putMap({"plant", true, {{"A", 0, 0, {}, false}}, {}}));
  observe(at(9, 9, 0, "LM3"));
  EXPECT_EQ(stations(), (std::vector<MapStation>{{"A", 0, 0, {}, false}}));

  // Deleted: the same station where it stood before is learned again.
  ASSERT_TRUE(history_->clearMap());
  observe(at(1.2, 2, 0.5, "LM1"));
  EXPECT_EQ(stations(), (std::vector<MapStation>{{"LM1", 1.2, 2, 0.5, true}}));
}

}  // namespace
