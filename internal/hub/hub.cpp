/*
 * Fans each published event out to the subscribers' own queues as one shared frame. publish and
 * subscribe both hold the hub's lock, so a new subscriber's replayed frames run on into the live
 * ones without gap or repeat. Where both locks are needed, the hub's is taken before the
 * subscriber's; take needs only the latter, so a waiting reader does not hold up the hub.
 */
#include "hub/hub.hpp"

#include <algorithm>
#include <utility>

namespace hub {

std::string messageOf(const events::Event& event) {
  return "id: " + std::to_string(event.seq) + "\nevent: " +
         std::string(events::kindName(event.kind)) + "\ndata: " + events::toJson(event) + "\n\n";
}

const std::string& Frame::text() const {
  // Several subscriber threads may ask at once: one formats while the others wait, and the text
  // never changes afterwards, so the returned reference holds as long as the frame does.
  std::call_once(formatted_, [this] { text_ = messageOf(event_); });
  return text_;
}

Hub::Hub(Limits limits) : limits_(limits) {}

void Hub::publish(const events::Event& event) {
  auto frame = std::make_shared<const Frame>(event);
  std::lock_guard lock(mutex_);
  replay_.push_back(frame);
  if (replay_.size() > limits_.replayFrames) replay_.pop_front();
  std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& subscriber) {
    bool cut;
    {
      std::lock_guard own(subscriber->mutex);
      // Tested before adding: with queueFrames at 10,000, the event that finds 10,000 frames
      // waiting cuts the subscriber off and is not queued.
      cut = subscriber->queue.size() >= limits_.queueFrames;
      if (cut) {
        subscriber->cut = true;
        subscriber->queue.clear();
        if (subscriber->cutOff) subscriber->cutOff();
      } else {
        subscriber->queue.push_back(frame);
      }
    }
    // Needed after a cut too, or take would sleep on until its timeout.
    subscriber->ready.notify_one();
    return cut;
  });
}

std::unique_ptr<Subscription> Hub::subscribe(std::optional<std::uint64_t> after) {
  std::lock_guard lock(mutex_);
  if (subscribers_.size() >= limits_.maxSubscribers) return nullptr;
  auto subscriber = std::make_shared<Subscriber>();
  if (after) {
    // The search relies on replay_ being in seq order. With 5, 6, 7 kept, after = 5 queues 6 and
    // 7.
    auto first = std::upper_bound(replay_.begin(), replay_.end(), *after,
                                  [](std::uint64_t seq, const FramePtr& f) { return seq < f->seq(); });
    subscriber->queue.assign(first, replay_.end());
  }
  subscribers_.push_back(subscriber);
  return std::make_unique<Subscription>(*this, std::move(subscriber));
}

std::size_t Hub::subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

Subscription::Subscription(Hub& hub, std::shared_ptr<Hub::Subscriber> subscriber)
    : hub_(hub), subscriber_(std::move(subscriber)) {}

Subscription::~Subscription() {
  std::lock_guard lock(hub_.mutex_);
  // Finds nothing when publish has already removed a cut subscriber.
  std::erase(hub_.subscribers_, subscriber_);
}

void Subscription::whenCutOff(std::function<void()> cutOff) {
  std::lock_guard lock(subscriber_->mutex);
  // publish no longer visits a subscriber it has cut, so an earlier cut must be reported here.
  if (subscriber_->cut && cutOff) cutOff();
  subscriber_->cutOff = std::move(cutOff);
}

std::optional<std::uint64_t> Subscription::firstWaiting() const {
  std::lock_guard lock(subscriber_->mutex);
  if (subscriber_->queue.empty()) return std::nullopt;
  return subscriber_->queue.front()->seq();
}

std::optional<std::vector<FramePtr>> Subscription::take(std::chrono::milliseconds timeout) {
  Hub::Subscriber& s = *subscriber_;
  std::unique_lock lock(s.mutex);
  s.ready.wait_for(lock, timeout, [&] { return s.cut || !s.queue.empty(); });
  if (s.cut) return std::nullopt;
  std::vector<FramePtr> frames(std::make_move_iterator(s.queue.begin()),
                               std::make_move_iterator(s.queue.end()));
  s.queue.clear();
  return frames;
}

}  // namespace hub
