#include "my_server/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "my_server/boost_names.hpp"
#include "my_server/connection.hpp"
#include "my_server/open_connections.hpp"
#include "netaddr/host_port.hpp"

namespace my_server {
namespace {

/// How long accepting pauses after a failure that passes, or when no thread could be made.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

/// A socket listening for connections, and how errors name it ("tcp :56790").
struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::string name;
};

/// A listener bound to endpoint. An IPv6 endpoint is that address alone unless dualStack, when it
/// serves IPv4 clients too, or failing that (no IPv6) an IPv4 one on the same port does.
result::Result<Listener> listenOn(net::io_context& context, tcp::endpoint endpoint,
                                  std::string name, bool dualStack) {
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  auto failed = [&](std::string_view step, const beast::error_code& ec) {
    return result::fail("listen " + name + ": " + std::string(step) + ": " + ec.message());
  };
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(!dualStack), ec);
  if (ec && dualStack) {
    if (acceptor->is_open()) acceptor->close(ec);
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket", ec);
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return Listener{std::move(acceptor), std::move(name)};
}

/// Accept failures that pass: out of descriptors or memory for a moment, or a client that gave up.
bool transient(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::interrupted || ec.value() == ENFILE;
}

/// Accepts connections on listener and serves each on a thread of its own, for as long as it can;
/// one over the cap is closed at once.
result::Error acceptConnections(net::io_context& context, const Listener& listener,
                                const Muxer& mux, const std::shared_ptr<OpenConnections>& open) {
  beast::error_code ec;
  for (;;) {
    tcp::socket socket(context);
    listener.acceptor->accept(socket, ec);
    if (ec) {
      if (!transient(ec)) return result::fail("accept " + listener.name + ": " + ec.message());
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto slot = OpenConnections::admit(open);
    if (!slot) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      // The slot is given back once the connection is closed.
      std::thread([socket = std::move(socket), &mux, slot = std::move(*slot)]() mutable {
        serveSocket(std::move(socket), mux, slot.timeouts());
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the connection closes; try again after a pause.
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

/// Serves mux on each of listeners, a thread each, until one fails: what failed.
result::Error serveListeners(std::shared_ptr<net::io_context> context,
                             std::vector<Listener> listeners, const Muxer& mux,
                             const ConnectionLimits& limits) {
  struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<result::Error> error;
  };
  // The context and the acceptors outlive this call: the other listeners' threads may still be in
  // accept when it returns, on the way to the program's end.
  auto ending = std::make_shared<Ending>();
  auto open = OpenConnections::make(limits);
  for (auto& listener : listeners) {
    std::thread([context, listener = std::move(listener), &mux, ending, open] {
      result::Error error = acceptConnections(*context, listener, mux, open);
      std::lock_guard lock(ending->mutex);
      if (!ending->error) ending->error = std::move(error);
      ending->ended.notify_all();
    }).detach();
  }
  std::unique_lock lock(ending->mutex);
  ending->ended.wait(lock, [&] { return ending->error.has_value(); });
  return *ending->error;
}

}  // namespace

result::Error listenAndServe(unsigned short port, const Muxer& mux,
                             const ConnectionLimits& limits) {
  auto context = std::make_shared<net::io_context>();
  auto listener =
      listenOn(*context, tcp::endpoint(tcp::v6(), port), "tcp :" + std::to_string(port), true);
  if (!listener) return result::fail(listener.error());
  return serveListeners(context, {std::move(*listener)}, mux, limits);
}

result::Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return result::fail("\"" + std::string(text) + "\": " + std::string(why));
  };
  auto split = netaddr::splitHostPort(text);
  // What cannot be split into a host and a port holds no numeric address either.
  if (!split) return bad("not a numeric IPv4 or IPv6 address");
  if (!split->port) return bad("not ADDR:PORT");
  auto port = netaddr::parsePort(*split->port);
  if (!port) return bad(port.error());
  beast::error_code ec;
  auto address = net::ip::make_address(split->host, ec);
  if (ec) return bad("not a numeric IPv4 or IPv6 address");
  // An IPv6 address is written in brackets, so that its colons cannot be taken for the port's.
  if (address.is_v6() != split->bracketed) {
    return bad(address.is_v6() ? "an IPv6 address goes in brackets: [ADDR]:PORT"
                               : "only an IPv6 address goes in brackets");
  }
  return ListenAddress{address.to_string(), *port};
}

result::Error listenAndServe(const std::vector<ListenAddress>& addresses, const Muxer& mux,
                             const ConnectionLimits& limits) {
  auto context = std::make_shared<net::io_context>();
  std::vector<Listener> listeners;
  for (const auto& listen : addresses) {
    auto address = net::ip::make_address(listen.address);
    std::string name = "tcp " + (address.is_v6() ? "[" + listen.address + "]" : listen.address) +
                       ":" + std::to_string(listen.port);
    auto listener = listenOn(*context, tcp::endpoint(address, listen.port), name, false);
    if (!listener) return result::fail(listener.error());
    listeners.push_back(std::move(*listener));
  }
  return serveListeners(context, std::move(listeners), mux, limits);
}

}  // namespace my_server
