#include "mqtt/state_publisher.hpp"

#include <nlohmann/json.hpp>

#include "jsontext/writer.hpp"

namespace mqtt {

StatePublisher::StatePublisher(Connection& connection, CurrentTask currentTask)
    : connection_(connection), currentTask_(std::move(currentTask)) {}

bool StatePublisher::observe(const events::Event& event) {
  bool changed =
      event.kind != events::Kind::kStatus || !lastStatus_ || event.status != lastStatus_->second;
  if (event.kind == events::Kind::kStatus) lastStatus_ = {event.taskId, event.status};
  if (event.kind == events::Kind::kStarted) lastStatus_.reset();
  return changed;
}

void StatePublisher::publish() {
  auto task = currentTask_ ? currentTask_() : std::nullopt;
  nlohmann::json state{{"status", nullptr}, {"task", nullptr}};
  if (task) {
    state["task"] = nlohmann::json::parse(events::toJson(*task));
    if (lastStatus_ && lastStatus_->first == task->id) state["status"] = lastStatus_->second;
  }
  std::string text = jsontext::toJson(state);
  // Once per connection the state goes out even when unchanged.
  if (text == lastState_ && !forced_.exchange(false)) return;
  forced_ = false;
  lastState_ = text;
  connection_.publish("state", text, true);
}

}  // namespace mqtt
