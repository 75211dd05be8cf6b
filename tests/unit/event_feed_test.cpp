/*
 * Runs a feed against a real history and hub, to check that it joins stored and live events into
 * one sequence ordered by seq. Events enter through the history, whose callback publishes them to
 * the hub; the feed takes older ones from the history and newer ones from the hub. A call to next
 * gives frames, an empty page when the wait ran out, or a failure once the feed was cut off, and
 * the tests depend on telling these apart.
 */
#include "feed/event_feed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::Event;
using events::Kind;

/// A history in a fresh state directory, publishing to a real hub.
class EventFeedTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testdir::make("feed");
    reopen();
  }
  void TearDown() override {
    history_.reset();
    testdir::remove(dir_);
  }
  /// A new life of the service: a new history on the same directory, and a new hub.
  void reopen(history::Options extra = {}) {
    // The old history goes first, because its callback uses hub_, which is replaced next, and
    // because the same directory is opened again below.
    history_.reset();
    // The limits are small enough for the tests to pass them: with 10 replayed frames older events
    // must come from the history, and 100 queued ones are soon overrun.
    hub_ = std::make_unique<hub::Hub>(
        hub::Limits{.maxSubscribers = 4, .queueFrames = 100, .replayFrames = 10});
    extra.stateDir = dir_;
    extra.published = [this](const Event& event) { hub_->publish(event); };
    auto opened = history::History::open(std::move(extra));
    ASSERT_TRUE(opened) << opened.error();
    history_ = std::move(*opened);
    // Starting the task records an event itself, so the history is not empty before the first
    // append.
    task_ = history_->startTask({}, {}).taskId;
  }
  std::uint64_t append(int count) {
    std::uint64_t last = 0;
    for (int i = 0; i < count; ++i) {
      Event event;
      event.taskId = task_;
      event.kind = Kind::kStatus;
      event.blockNavigation = std::to_string(i);
      last = history_->append(event).seq;
    }
    return last;
  }
  /// Every seq the feed gives until it has given last, in the order given.
  static std::vector<std::uint64_t> seqsUpTo(feed::EventFeed& feed, std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    while (seqs.empty() || seqs.back() < last) {
      // An empty page means nothing came within 2 s, a failed one a cut-off; both end the loop,
      // which might otherwise run on without end. EXPECT is used because ASSERT needs a function
      // that returns void.
      auto frames = feed.next(300, 2s);
      EXPECT_TRUE(frames);
      if (!frames || frames->empty()) break;
      for (const auto& frame : *frames) seqs.push_back(frame->seq());
    }
    return seqs;
  }
  static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t seq = first; seq <= last; ++seq) seqs.push_back(seq);
    return seqs;
  }

  fs::path dir_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<history::History> history_;
  std::uint64_t task_ = 0;
};

TEST_F(EventFeedTest, FromASeqGivesTheHistoryThenTheLiveEventsEachOnceInOrder) {
  std::uint64_t before = append(2500);  // far more than the hub replays
  auto feed = feed::EventFeed::open(*history_, *hub_, 5);
  ASSERT_NE(feed, nullptr);
  // Live while it catches up: after each page the feed gives, a producer publishes 30 events
  // before the next page is asked for; 240 in all, more than the live queue holds (100), so a
  // feed that let them wait there until the history was read would be cut off.
  constexpr int kRounds = 8;
  constexpr int kPerRound = 30;
  const std::uint64_t last = before + kRounds * kPerRound;
  std::mutex mutex;
  std::condition_variable turn;
  int pagesRead = 0, roundsDone = 0;
  // Round n waits for page n, and the reader then waits for round n, so the two take turns. The
  // lock guards the two counters and is let go while events are appended.
  std::thread producer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      std::unique_lock lock(mutex);
      turn.wait(lock, [&] { return pagesRead >= round; });
      lock.unlock();
      append(kPerRound);
      lock.lock();
      roundsDone = round;
      turn.notify_all();
    }
  });
  std::vector<std::uint64_t> seqs;
  int liveWhileCatchingUp = 0;
  while (seqs.empty() || seqs.back() < last) {
    auto frames = feed->next(300, 2s);
    ASSERT_TRUE(frames) << "cut off after seq " << feed->last();
    ASSERT_FALSE(frames->empty()) << "nothing after seq " << feed->last();
    for (const auto& frame : *frames) seqs.push_back(frame->seq());
    std::unique_lock lock(mutex);
    ++pagesRead;
    turn.notify_all();
    // After round 8 the producer is done, so waiting for a later round would not end.
    if (pagesRead <= kRounds) {
      turn.wait(lock, [&] { return roundsDone >= pagesRead; });
      if (seqs.back() < before) ++liveWhileCatchingUp;
    }
  }
  producer.join();
  EXPECT_EQ(seqs, range(6, last));
  // Starting at seq 6, full pages of 300 put the end of page 8 at 2405, still inside the history,
  // so as many as 8 rounds can count; 4 are asked for.
  EXPECT_GE(liveWhileCatchingUp, 4) << "the live events did not come while the history was read";
}

TEST_F(EventFeedTest, WithoutASeqGivesOnlyWhatComesFromNowOn) {
  append(20);
  std::uint64_t now = history_->lastSeq();
  auto feed = feed::EventFeed::open(*history_, *hub_, std::nullopt);
  ASSERT_NE(feed, nullptr);
  // A wait that runs out gives an empty page, not an error, and none of the 20 earlier events.
  auto idle = feed->next(10, 50ms);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->empty());
  std::uint64_t last = append(3);
  EXPECT_EQ(seqsUpTo(*feed, last), range(now + 1, last));
}

// The feed must not hold events back until their seq passes the one asked for; it goes on from the
// history's end.
TEST_F(EventFeedTest, ASeqAboveEveryOneTheHistoryKnowsGetsTheNextEvents) {
  auto feed = feed::EventFeed::open(*history_, *hub_, 1'000'000'000);
  ASSERT_NE(feed, nullptr);
  std::uint64_t first = history_->lastSeq() + 1;
  std::uint64_t last = append(3);
  EXPECT_EQ(seqsUpTo(*feed, last), range(first, last));
}

TEST_F(EventFeedTest, AFeedFromASeqOfALostHistoryGetsTheNewHistorysEvents) {
  std::uint64_t seen = append(5);
  // Closed first, so that nothing holds the database open while its files are deleted. The
  // directory itself stays.
  history_.reset();
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) {
    fs::remove(dir_ / name);
  }
  reopen();
  std::uint64_t started = history_->lastSeq();
  std::uint64_t last = append(2);
  auto feed = feed::EventFeed::open(*history_, *hub_, seen - 2);
  ASSERT_NE(feed, nullptr);
  // started is the seq of the task begun in reopen. It was stored before the feed opened and is
  // expected all the same.
  EXPECT_EQ(seqsUpTo(*feed, last), range(started, last));
}

TEST_F(EventFeedTest, AFeedThatFallsBehindIsCutOffAndANewOneFromItsLastGoesOn) {
  auto feed = feed::EventFeed::open(*history_, *hub_, history_->lastSeq());
  ASSERT_NE(feed, nullptr);
  auto first = feed->next(10, 0ms);
  ASSERT_TRUE(first);
  std::uint64_t last = append(150);  // more than the live queue holds
  std::optional<std::vector<hub::FramePtr>> frames;
  // Drains what was queued until the feed fails; an empty page would mean it was not cut off, and
  // the check below would fail.
  while ((frames = feed->next(10, 0ms)) && !frames->empty()) {
  }
  EXPECT_FALSE(frames) << "never cut off";
  // last still tells how far the cut-off feed got, so the new one takes up at the next seq and
  // leaves no gap.
  auto again = feed::EventFeed::open(*history_, *hub_, feed->last());
  ASSERT_NE(again, nullptr);
  std::vector<std::uint64_t> got = seqsUpTo(*again, last);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, range(feed->last() + 1, last));
}

TEST_F(EventFeedTest, NoFeedBeyondTheHubsSubscribers) {
  std::vector<std::unique_ptr<feed::EventFeed>> feeds;
  // The vector keeps the feeds alive, so they go on holding the hub's 4 places.
  for (int i = 0; i < 4; ++i) feeds.push_back(feed::EventFeed::open(*history_, *hub_, 0));
  EXPECT_EQ(feed::EventFeed::open(*history_, *hub_, 0), nullptr);
}

}  // namespace
