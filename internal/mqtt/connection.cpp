#include "mqtt/connection.hpp"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "netaddr/host_port.hpp"
#include "servicelog/servicelog.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

/// Seconds between keep-alive pings.
constexpr int kKeepAliveSeconds = 10;
/// Reconnection waits: from 1 s, doubling, up to 30 s.
constexpr std::chrono::seconds kReconnectDelay{1};
constexpr std::chrono::seconds kReconnectDelayMax{30};
/// The longest one pass of the library's loop waits for its socket: how soon the network thread
/// sees a close.
constexpr int kNetworkPollMs = 100;
/// How long a close waits for "false" on online and the disconnect to go out.
constexpr auto kCloseFlush = 2s;
/// What the library's loop takes as its packet count: unused, and 1 as its documentation asks.
constexpr int kLoopMaxPackets = 1;
/// The retained payloads of online.
constexpr std::string_view kOnline = "true";
constexpr std::string_view kOffline = "false";

/// "mosquitto_x: why" for a library call that failed.
std::string failure(std::string_view call, int rc) {
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return std::string(call) + ": " + why;
}

}  // namespace

Connection::Connection(Options options)
    : options_(std::move(options)), prefix_("dorvane/" + options_.robotId + "/") {}

Connection::~Connection() { close(); }

std::string Connection::topic(std::string_view leaf) const { return prefix_ + std::string(leaf); }

std::string Connection::where() const {
  return netaddr::joinHostPort(options_.broker.host, std::to_string(options_.broker.port));
}

result::Result<void> Connection::open(Handlers handlers) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
  handlers_ = std::move(handlers);
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) return result::fail(std::string("mosquitto_new: ") + std::strerror(errno));
  mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
    static_cast<Connection*>(self)->onConnect(rc);
  });
  mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int rc) {
    static_cast<Connection*>(self)->onDisconnect(rc);
  });
  mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
    static_cast<Connection*>(self)->handlers_.acknowledged(mid);
  });
  mosquitto_message_callback_set(
      client_, [](mosquitto*, void* self, const mosquitto_message* message) {
        // The library has read the whole message already (it takes what the broker lets
        // through, up to 256 MiB).
        auto size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
        static_cast<Connection*>(self)->handlers_.received(
            {std::string_view(static_cast<const char*>(message->payload), size), message->retain});
      });
  mosquitto_max_inflight_messages_set(client_, kMaxInFlight);
  // The network thread runs the library's loop; other threads publish.
  mosquitto_threaded_set(client_, true);
  mosquitto_log_callback_set(client_, [](mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR) static_cast<Connection*>(self)->keepLibraryError(text);
  });
  int rc = mosquitto_will_set(client_, topic("online").c_str(), static_cast<int>(kOffline.size()),
                              kOffline.data(), kQosAtLeastOnce, true);
  if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_will_set", rc));
  if (options_.credentials) {
    rc = mosquitto_username_pw_set(client_, options_.credentials->user.c_str(),
                                   options_.credentials->password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_username_pw_set", rc));
  }
  if (options_.broker.tls) {
    rc = mosquitto_tls_set(client_, options_.caFile->c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_tls_set", rc));
  }
  network_ = std::thread([this] { networkLoop(); });
  return {};
}

void Connection::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  wake_.notify_all();
  if (!client_) return;
  if (connected()) {
    publish("online", kOffline, true);
    mosquitto_disconnect(client_);
  }
  {
    std::lock_guard lock(mutex_);
    disconnecting_ = true;
    closeDeadline_ = std::chrono::steady_clock::now() + kCloseFlush;
  }
  if (network_.joinable()) network_.join();
  mosquitto_destroy(client_);
  client_ = nullptr;
}

bool Connection::publish(std::string_view leaf, std::string_view payload, bool retain, int* mid) {
  return mosquitto_publish(client_, mid, topic(leaf).c_str(), static_cast<int>(payload.size()),
                           payload.data(), kQosAtLeastOnce, retain) == MOSQ_ERR_SUCCESS;
}

bool Connection::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// The library's network thread calls these.

void Connection::onConnect(int rc) {
  if (rc != 0) {
    servicelog::write({"dorvane [mqtt]", "broker " + where() + " refused the connection: " +
                                             mosquitto_connack_string(rc)});
    return;
  }
  servicelog::write({"dorvane [mqtt]", "connected to " + where() + " as " + options_.robotId});
  mosquitto_subscribe(client_, nullptr, topic("commands").c_str(), kQosAtLeastOnce);
  publish("online", kOnline, true);
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    wasConnected_ = true;
    connectFailureLogged_ = false;
  }
  handlers_.connected();
}

/// rc: why, as the library says it (MOSQ_ERR_SUCCESS when the bridge disconnected).
void Connection::onDisconnect(int rc) {
  bool was, logged;
  {
    std::lock_guard lock(mutex_);
    was = connected_;
    connected_ = false;
    logged = connectFailureLogged_;
    // One line for an outage: the failed attempts to reconnect that follow add none.
    connectFailureLogged_ = true;
  }
  if (was && rc != MOSQ_ERR_SUCCESS) {
    servicelog::write({"dorvane [mqtt]", "lost the broker " + where()});
  } else if (!logged && rc != MOSQ_ERR_SUCCESS) {
    // A connection that ends before the broker took it: refused, or reset at once. (A TLS
    // handshake that fails is not called back: the network thread logs it.)
    servicelog::write({"dorvane [mqtt]", failure("connect to " + where(), rc)});
  }
}

/// The network thread: connects, and while connected runs the library's loop, which calls
/// onConnect, onDisconnect and the handlers. A connection that fails or is lost is tried again
/// with growing waits, whatever the cause: the library's own reconnecting loop gives up for good
/// after a TLS failure (a broker certificate the CA does not vouch for yet, a broker restarting
/// mid-handshake). Each outage is logged once.
void Connection::networkLoop() {
  ::pthread_setname_np(::pthread_self(), "mqtt network");
  auto wait = kReconnectDelay;
  for (bool first = true;; first = false) {
    int rc = first ? mosquitto_connect_async(client_, options_.broker.host.c_str(),
                                             options_.broker.port, kKeepAliveSeconds)
                   : mosquitto_reconnect_async(client_);
    while (rc == MOSQ_ERR_SUCCESS && looping()) {
      rc = mosquitto_loop(client_, kNetworkPollMs, kLoopMaxPackets);
    }
    std::unique_lock lock(mutex_);
    if (closing_) return;
    if (wasConnected_) wait = kReconnectDelay;
    wasConnected_ = false;
    std::string detail = takeLibraryError();
    if (!connectFailureLogged_) {
      connectFailureLogged_ = true;
      std::string why = failure("connect to " + where(), rc);
      if (!detail.empty()) why += " (" + detail + ")";
      lock.unlock();
      servicelog::write({"dorvane [mqtt]", why});
      lock.lock();
    }
    if (wake_.wait_for(lock, wait, [&] { return closing_; })) return;
    wait = std::min(wait * 2, kReconnectDelayMax);
  }
}

/// Whether the network thread goes on with the library's loop: until a close, and then while
/// "false" and the disconnect are still on their way, for a while.
bool Connection::looping() {
  std::lock_guard lock(mutex_);
  if (!disconnecting_) return !closing_ || connected_;
  return connected_ && std::chrono::steady_clock::now() < closeDeadline_;
}

void Connection::keepLibraryError(const char* text) {
  std::lock_guard lock(libraryErrorMutex_);
  libraryError_ = text;
}

std::string Connection::takeLibraryError() {
  std::lock_guard lock(libraryErrorMutex_);
  return std::exchange(libraryError_, {});
}

}  // namespace mqtt
