#include "mqtt/event_publisher.hpp"

#include <pthread.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feed/event_feed.hpp"
#include "mqtt/acked_seq.hpp"
#include "servicelog/servicelog.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

/// How often the last acknowledged seq is written to its file, at most.
constexpr auto kAckedWriteGap = 200ms;
/// How long the publisher waits for the broker to come back, for room among the events in
/// flight, and for the next live event, before it looks again.
constexpr auto kOfflinePoll = 100ms;
constexpr auto kRoomPoll = 50ms;
constexpr auto kLivePoll = 100ms;

}  // namespace

EventPublisher::EventPublisher(Connection& connection, StatePublisher& state,
                               history::History& history, hub::Hub& hub,
                               std::filesystem::path ackedFile)
    : connection_(connection),
      state_(state),
      history_(history),
      hub_(hub),
      ackedFile_(std::move(ackedFile)) {
  resume();
}

EventPublisher::~EventPublisher() { stop(); }

void EventPublisher::start() {
  thread_ = std::thread([this] { publishLoop(); });
}

void EventPublisher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventPublisher::finish() {
  {
    std::lock_guard lock(mutex_);
    window_.settle();
  }
  writeAcked(true);
}

void EventPublisher::connected() { wake_.notify_all(); }

void EventPublisher::acknowledged(int mid) {
  {
    std::lock_guard lock(mutex_);
    window_.acknowledged(mid);
  }
  wake_.notify_all();
}

/// Sets where the publisher begins: after the acknowledged seq kept in its file.
void EventPublisher::resume() {
  auto kept = readAckedSeq(ackedFile_);
  if (!kept) {
    servicelog::write(
        {"dorvane [mqtt]", kept.error() + ": publishing every event the history keeps"});
  }
  std::uint64_t acked = kept ? kept->value_or(0) : 0;
  written_ = acked;
  std::uint64_t last = history_.lastSeq();
  if (acked > last) {
    // The history that seq came from is gone (a new state directory, a history started anew):
    // its seqs start again below it, and waiting for them to pass it would withhold every new
    // event.
    servicelog::write({"dorvane [mqtt]", "the acknowledged seq " + std::to_string(acked) +
                                             " is above the history's last seq " +
                                             std::to_string(last) + ": resuming after " +
                                             std::to_string(last)});
    acked = last;
  }
  window_ = AckWindow(acked);
  sent_ = acked;
}

void EventPublisher::publishLoop() {
  ::pthread_setname_np(::pthread_self(), "mqtt publish");
  std::unique_ptr<feed::EventFeed> following;
  bool online = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      window_.settle();
    }
    if (!connection_.connected()) {
      if (online) {
        // The library sends again what it had in flight once it is back; later events come
        // from the history then.
        online = false;
        following.reset();
      }
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kOfflinePoll);
      }
      writeAcked(false);
      continue;
    }
    online = true;
    writeAcked(false);
    if (state_.forced()) state_.publish();
    if (!following) following = feed::EventFeed::open(history_, hub_, sent_);
    std::size_t room = kMaxInFlight - inFlightCount();
    if (room == 0 || !following) {
      // No room in flight, or no place among the hub's subscribers: tried again soon.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kRoomPoll);
      continue;
    }
    auto frames = following->next(room, 0ms);
    if (frames && frames->empty()) {
      // The current task changes just after its started and ended events: looked at again
      // while idle, the state catches up.
      state_.publish();
      frames = following->next(room, kLivePoll);
    }
    if (!frames) {
      following.reset();  // Cut off: the history has what it missed.
      continue;
    }
    if (frames->empty()) continue;
    std::vector<events::Event> batch;
    for (const auto& frame : *frames) batch.push_back(frame->event());
    bool stateDue = false;
    for (const auto& event : batch) {
      if (!publishEvent(event)) {
        following.reset();  // Sent again from sent_ once back.
        break;
      }
      if (state_.observe(event)) stateDue = true;
    }
    // Between events the robot's part may be due too (a task that logs fast is never idle).
    if (stateDue || state_.robotDue()) state_.publish();
  }
}

bool EventPublisher::publishEvent(const events::Event& event) {
  int mid = 0;
  // Down: sent again once back.
  if (!connection_.publish("events", events::toJson(event), false, &mid)) return false;
  std::lock_guard lock(mutex_);
  window_.sent(event.seq, mid);
  sent_ = event.seq;
  window_.settle();
  return true;
}

std::size_t EventPublisher::inFlightCount() {
  std::lock_guard lock(mutex_);
  return window_.size();
}

/// Writes the acknowledged seq to its file when it moved, at most once a kAckedWriteGap unless now.
void EventPublisher::writeAcked(bool now) {
  std::uint64_t acked;
  {
    std::lock_guard lock(mutex_);
    acked = window_.acked();
  }
  auto at = std::chrono::steady_clock::now();
  if (acked == written_ || (!now && at - lastWrite_ < kAckedWriteGap)) return;
  lastWrite_ = at;
  if (auto wrote = writeAckedSeq(ackedFile_, acked); !wrote) {
    // One line until a write succeeds again (a full disk fails every write for a while).
    if (!writeFailing_) servicelog::write({"dorvane [mqtt]", wrote.error()});
    writeFailing_ = true;
    return;
  }
  written_ = acked;
  writeFailing_ = false;
}

}  // namespace mqtt
