#include "mqtt/bridge.hpp"

#include <utility>

#include "mqtt/command_queue.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/event_publisher.hpp"
#include "mqtt/state_publisher.hpp"

namespace mqtt {
namespace {

/// Name of the file in the state directory that keeps the last acknowledged seq.
constexpr std::string_view kAckedFileName = "mqtt-acked-seq";

}  // namespace

/// The bridge's parts: the connection, whose network thread hands the broker's acknowledgements
/// to the events and the commands to their queue; the events' publisher, whose thread also has
/// the state go out.
class Bridge::Impl {
 public:
  Impl(Options options, Sources sources)
      : connection_(options),
        state_(connection_, std::move(sources.currentTask), sources.robot),
        events_(connection_, state_, *sources.history, *sources.hub,
                options.stateDir / kAckedFileName),
        commands_(connection_, *sources.mux) {}

  /// Stops taking commands and publishing, says "false" on online and disconnects, then keeps the
  /// last acknowledged seq.
  ~Impl() {
    commands_.stop();
    events_.stop();
    connection_.close();
    events_.finish();
  }

  result::Result<void> start() {
    auto opened = connection_.open(
        {.connected =
             [this] {
               state_.connected();
               events_.connected();
             },
         .acknowledged = [this](int mid) { events_.acknowledged(mid); },
         .received = [this](const Command& command) { commands_.receive(command); }});
    if (!opened) return opened;
    events_.start();
    commands_.start();
    return {};
  }

 private:
  Connection connection_;
  StatePublisher state_;
  EventPublisher events_;
  CommandQueue commands_;
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() = default;

result::Result<std::unique_ptr<Bridge>> Bridge::start(Options options, Sources sources) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(sources));
  if (auto started = impl->start(); !started) return result::fail(started.error());
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace mqtt
