/*
 * Drives the hub through publish, subscribe and take, with small limits so that each bound is
 * reached after a few events. A published event becomes a frame that is queued for the current
 * subscribers and kept for later ones to replay. A subscriber drains its queue with take; one that
 * lets it overflow is cut off, while the others go on. Most tests use one thread and a zero
 * timeout, which makes the order of frames certain; one publishes from a second thread to see take
 * wait.
 */
#include "hub/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Tests tell events apart by seq alone, so the other fields are fixed.
events::Event eventAt(std::uint64_t seq) {
  events::Event event;
  event.seq = seq;
  event.taskId = 1;
  event.kind = events::Kind::kStatus;
  event.blockNavigation = "0";
  return event;
}

std::vector<std::uint64_t> seqsOf(const std::vector<hub::FramePtr>& frames) {
  std::vector<std::uint64_t> seqs;
  for (const auto& frame : frames) seqs.push_back(frame->seq());
  return seqs;
}

TEST(HubFrame, IsOneServerSentEventsMessage) {
  events::Event event = eventAt(7);
  event.log = "two\nlines";
  EXPECT_EQ(hub::Frame(event).text(),
            "id: 7\nevent: status\ndata: " + events::toJson(event) + "\n\n");
  // A raw line break in the JSON would end the data field early and the rest would be lost to the
  // client. The log's "\n" has to stay escaped.
  EXPECT_THAT(events::toJson(event), testing::Not(testing::HasSubstr("\n")));
}

// No value for after means only new events are wanted; 0 is a real position, before the first
// event, and asks for all that is kept.
struct ReplayCase {
  std::optional<std::uint64_t> after;
  std::vector<std::uint64_t> queued;
};

class HubReplay : public testing::TestWithParam<ReplayCase> {};

// The hub keeps the newest three of events 1 to 5.
TEST_P(HubReplay, ASubscriberStartsWithTheKeptFramesAfterItsSeq) {
  hub::Hub hub({.maxSubscribers = 4, .queueFrames = 10, .replayFrames = 3});
  for (std::uint64_t seq = 1; seq <= 5; ++seq) hub.publish(eventAt(seq));
  auto subscription = hub.subscribe(GetParam().after);
  ASSERT_TRUE(subscription);
  auto frames = subscription->take(0ms);
  ASSERT_TRUE(frames);
  EXPECT_EQ(seqsOf(*frames), GetParam().queued);
}

// After 0, events 1 and 2 are already dropped, so the replay begins at 3 without an error. An
// after of 9, beyond the newest event, queues nothing.
INSTANTIATE_TEST_SUITE_P(
    After, HubReplay,
    testing::Values(ReplayCase{std::nullopt, {}}, ReplayCase{0, {3, 4, 5}},
                    ReplayCase{2, {3, 4, 5}}, ReplayCase{3, {4, 5}}, ReplayCase{5, {}},
                    ReplayCase{9, {}}));

TEST(Hub, ASubscriberThatFallsBehindIsCutOffAndTheOthersGoOn) {
  hub::Hub hub({.maxSubscribers = 4, .queueFrames = 2, .replayFrames = 10});
  auto slow = hub.subscribe(std::nullopt);
  auto fast = hub.subscribe(std::nullopt);
  int cuts = 0;
  slow->whenCutOff([&] { ++cuts; });
  std::vector<std::uint64_t> received;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    hub.publish(eventAt(seq));
    // Emptying the queue after each publish keeps fast within its two frames. slow takes nothing,
    // so five events overflow its queue.
    for (auto seqs = seqsOf(*fast->take(0ms)); auto s : seqs) received.push_back(s);
  }
  EXPECT_EQ(cuts, 1);
  // After the cut take gives no value at all, where a live subscriber with an empty queue gets an
  // empty list. The frames queued before the cut are not handed out either.
  EXPECT_EQ(slow->take(0ms), std::nullopt);
  EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(hub.subscribers(), 1u);
}

TEST(Hub, ACutOffAskedForAfterTheCutComesAtOnce) {
  // With room for one frame, the second publish makes the cut before a callback is set.
  hub::Hub hub({.maxSubscribers = 4, .queueFrames = 1, .replayFrames = 10});
  auto subscription = hub.subscribe(std::nullopt);
  hub.publish(eventAt(1));
  hub.publish(eventAt(2));
  bool cut = false;
  subscription->whenCutOff([&] { cut = true; });
  EXPECT_TRUE(cut);
}

TEST(Hub, RefusesSubscribersBeyondTheLimitUntilOneEnds) {
  hub::Hub hub({.maxSubscribers = 2, .queueFrames = 10, .replayFrames = 10});
  auto first = hub.subscribe(std::nullopt);
  auto second = hub.subscribe(std::nullopt);
  EXPECT_TRUE(first && second);
  EXPECT_EQ(hub.subscribe(std::nullopt), nullptr);
  // Destroying the subscription is what gives its place back; there is no separate unsubscribe
  // call.
  first.reset();
  EXPECT_NE(hub.subscribe(std::nullopt), nullptr);
}

// The publisher starts once the take has begun and marks the frame as published before it
// publishes: a take that returned without waiting for the frame finds the mark unset.
TEST(Hub, TakeWaitsForAFramePublishedByAnotherThread) {
  hub::Hub hub;
  auto subscription = hub.subscribe(std::nullopt);
  std::atomic<bool> taking = false, published = false;
  std::thread publisher([&] {
    while (!taking) std::this_thread::yield();
    // taking is set just before take is called, so this pause gives the main thread time to be
    // waiting inside it.
    std::this_thread::sleep_for(20ms);
    published = true;
    hub.publish(eventAt(1));
  });
  taking = true;
  auto frames = subscription->take(10s);
  // Read before the join: after it, published is true whether or not take waited.
  bool returnedAfterThePublish = published;
  publisher.join();
  EXPECT_TRUE(returnedAfterThePublish);
  ASSERT_TRUE(frames);
  EXPECT_EQ(seqsOf(*frames), std::vector<std::uint64_t>{1});
}

TEST(Hub, TakeWithNothingPublishedReturnsNothingOnceItsTimeoutHasPassed) {
  hub::Hub hub;
  auto subscription = hub.subscribe(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto frames = subscription->take(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
}

}  // namespace
