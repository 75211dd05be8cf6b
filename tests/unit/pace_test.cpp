#include "my_server/pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using my_server::Pace;
using std::chrono::milliseconds;

/// One thing the connection loop tells the pace, at seconds after the connection opened.
struct Step {
  enum Kind { kReceived, kReadingBody, kServing, kAwaiting, kAwaitingBegun, kClosing } kind;
  double at = 0;
  std::size_t bytes = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  /// Seconds after the connection opened; none: no deadline.
  std::optional<double> deadline;
};

constexpr std::size_t kKiB = 1024;

class PaceRule : public testing::TestWithParam<Case> {};

TEST_P(PaceRule, GivesTheDeadline) {
  // The defaults: 30 s for a head, 120 s idle, 16 KiB/s for a body, 2 s of lingering.
  const Pace::Clock::time_point opened{std::chrono::hours(1)};
  auto at = [&](double seconds) {
    return opened + std::chrono::duration_cast<Pace::Clock::duration>(
                        std::chrono::duration<double>(seconds));
  };
  Pace pace(my_server::Timeouts{}, opened);
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::kReceived:
        pace.received(at(step.at), step.bytes);
        break;
      case Step::kReadingBody:
        pace.readingBody(at(step.at));
        break;
      case Step::kServing:
        pace.serving();
        break;
      case Step::kAwaiting:
        pace.awaitingRequest(at(step.at), false);
        break;
      case Step::kAwaitingBegun:
        pace.awaitingRequest(at(step.at), true);
        break;
      case Step::kClosing:
        pace.closing(at(step.at));
        break;
    }
  }
  auto deadline = pace.deadline();
  if (!GetParam().deadline) {
    EXPECT_FALSE(deadline);
    return;
  }
  ASSERT_TRUE(deadline);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*deadline - opened).count(),
            static_cast<long>(*GetParam().deadline * 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PaceRule,
    testing::Values(
        Case{"NewConnectionHasTheHeaderTime", {}, 30},
        // A head's bytes do not buy more time: a head dribbled a byte at a time is cut.
        Case{"HeadBytesDoNotMoveIt", {{Step::kReceived, 10, 5}, {Step::kReceived, 29, 5}}, 30},
        Case{"ServingHasNone", {{Step::kReceived, 1, 100}, {Step::kServing}}, std::nullopt},
        Case{"IdleAfterAReply", {{Step::kServing}, {Step::kAwaiting, 5}}, 125},
        Case{"FirstByteOfTheNextHeadStartsItsTime",
             {{Step::kServing}, {Step::kAwaiting, 5}, {Step::kReceived, 100, 1}},
             130},
        Case{"LaterHeadBytesDoNot",
             {{Step::kServing},
              {Step::kAwaiting, 5},
              {Step::kReceived, 100, 1},
              {Step::kReceived, 120, 1}},
             130},
        Case{"PipelinedHeadHasTheHeaderTime", {{Step::kServing}, {Step::kAwaitingBegun, 5}}, 35},
        Case{"BodyWithNothingYet", {{Step::kReadingBody, 10}}, 40},
        // 1 MiB earns 64 s at 16 KiB/s, but silence still ends it 30 s after the last bytes.
        Case{"BodySilentAfterAFastStart",
             {{Step::kReadingBody, 10}, {Step::kReceived, 11, kKiB* kKiB}},
             41},
        // Twice the rate: 960 KiB by 40 s have earned 60 s, more than the silence allows.
        Case{"BodyFasterThanTheRateIsHeldToSilenceAlone",
             {{Step::kReadingBody, 10},
              {Step::kReceived, 20, 480 * kKiB},
              {Step::kReceived, 40, 480 * kKiB}},
             70},
        // 8 KiB every second: half the rate. After 60 s, 480 KiB have earned 30 s on top of the
        // 30 s allowance: the deadline is now.
        Case{"BodyAtHalfTheRateRunsOut",
             [] {
               std::vector<Step> steps{{Step::kReadingBody, 10}};
               for (int second = 11; second <= 70; ++second) {
                 steps.push_back({Step::kReceived, double(second), 8 * kKiB});
               }
               return steps;
             }(),
             70},
        Case{"NextBodyStartsAfresh",
             {{Step::kReadingBody, 10},
              {Step::kReceived, 11, kKiB* kKiB},
              {Step::kServing},
              {Step::kAwaitingBegun, 12},
              {Step::kReadingBody, 13}},
             43},
        // What arrives while closing is dropped and buys no time.
        Case{"ClosingLingersTwoSeconds",
             {{Step::kServing}, {Step::kClosing, 50}, {Step::kReceived, 51, 64 * kKiB}},
             52}),
    [](const testing::TestParamInfo<Case>& test) { return test.param.name; });

}  // namespace
