#include "my_server/server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "jsontext/writer.hpp"
#include "my_server/boost_names.hpp"
#include "my_server/connection.hpp"
#include "netaddr/host_port.hpp"
#include "servicelog/servicelog.hpp"

namespace my_server {
namespace {

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

/// The connections open at once, shared by every listener: their cap, their time limits, and the
/// log of refusals over the cap, one entry at the start of each burst of them.
class OpenConnections {
 public:
  /// One open connection's place under the cap, given back when it is destroyed.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<OpenConnections> owner) : owner_(std::move(owner)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->open_.fetch_sub(1);
    }
    const Timeouts& timeouts() const { return owner_->limits_.timeouts; }

   private:
    std::shared_ptr<OpenConnections> owner_;
  };

  /// The cap is lowered to what the open-file limit leaves room for, saying so in the log.
  static std::shared_ptr<OpenConnections> make(ConnectionLimits limits) {
    // Descriptors the service keeps for itself beyond its connections: listeners, the history,
    // task and check pipes, its own request to itself.
    constexpr rlim_t kReserve = 64;
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < limits.maxConnections + kReserve) {
      std::size_t room =
          files.rlim_cur > 2 * kReserve ? files.rlim_cur - kReserve : files.rlim_cur / 2;
      servicelog::write({"dorvane [connection limit] the open-file limit,",
                         std::to_string(files.rlim_cur) + ", leaves room for", std::to_string(room),
                         "connections at once, not", std::to_string(limits.maxConnections)});
      limits.maxConnections = room;
    }
    return std::shared_ptr<OpenConnections>(new OpenConnections(limits));
  }

  /// A place for a connection just accepted; none when the cap is reached.
  static std::optional<Slot> admit(const std::shared_ptr<OpenConnections>& self) {
    if (self->open_.fetch_add(1) >= self->limits_.maxConnections) {
      self->open_.fetch_sub(1);
      self->refused();
      return std::nullopt;
    }
    if (self->refusing_.load(std::memory_order_relaxed)) self->refusing_.store(false);
    return Slot(self);
  }

 private:
  explicit OpenConnections(const ConnectionLimits& limits) : limits_(limits) {}

  /// Logs the start of a burst of refusals, at most once a minute however often bursts start.
  void refused() {
    if (refusing_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (lastEntry_ && now - *lastEntry_ < std::chrono::minutes(1)) return;
    lastEntry_ = now;
    servicelog::write({"dorvane [connection limit]", std::to_string(limits_.maxConnections),
                       "connections open: new ones are closed unserved until some end"});
  }

  const ConnectionLimits limits_;
  std::atomic<std::size_t> open_ = 0;
  /// Whether the last connection accepted was refused: a burst is going on.
  std::atomic<bool> refusing_ = false;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastEntry_;
};

/// Closes the sending half of a connection the service ends, then reads and drops what the client
/// still sends until it closes too, at most for the linger time and the largest request's worth
/// of bytes: a client that sends its whole body before reading (an upload refused on its head)
/// gets its reply instead of the reset that closing on unread bytes would send.
void closeGracefully(tcp::socket& socket, Pace& pace) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  pace.closing(Pace::Clock::now());
  PacedReads<tcp::socket> reads(socket, pace);
  char dropped[64 * 1024];
  for (std::uint64_t total = 0; total < kMaxBody + kMaxHeader;) {
    total += reads.read_some(net::buffer(dropped), ec);
    if (ec) return;
  }
}

/// Serves one connection (serveConnection) and closes it. Never ends the server.
void session(tcp::socket socket, const Muxer& mux, OpenConnections::Slot slot) {
  beast::error_code ec;
  Request request;
  request.clientAddress = endpointAddress(socket.remote_endpoint(ec));
  request.serverAddress = endpointAddress(socket.local_endpoint(ec));
  Pace pace(slot.timeouts(), Pace::Clock::now());
  ConnectionEnd end = ConnectionEnd::kClientLeft;
  try {
    end = serveConnection(socket, request, mux, pace);
  } catch (const std::exception& e) {
    servicelog::write({"dorvane connection from", request.clientAddress, "failed:", e.what()});
  }
  if (end == ConnectionEnd::kServiceClosed) {
    closeGracefully(socket, pace);
  } else {
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  // The descriptor is given back before the slot is.
  socket.close(ec);
}

/// Accept failures that pass: out of descriptors or memory for a moment, or a client that gave up.
bool transient(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::interrupted || ec.value() == ENFILE;
}

/// Accepts connections on acceptor and serves each on a thread of its own, for as long as it can;
/// one over the cap is closed at once. where names the listener in the error ("tcp :56790").
result::Error acceptConnections(net::io_context& context, tcp::acceptor& acceptor,
                                const std::string& where, const Muxer& mux,
                                const std::shared_ptr<OpenConnections>& open) {
  beast::error_code ec;
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket, ec);
    if (ec) {
      if (!transient(ec)) return result::fail("accept " + where + ": " + ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto slot = OpenConnections::admit(open);
    if (!slot) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread(session, std::move(socket), std::cref(mux), std::move(*slot)).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the connection closes; try again after a pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

std::string endpointAddress(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

/// The reply to a request that could not be read as one, or none when the client just went away:
/// it closed the connection (or its sending half) between requests or in the middle of one.
std::optional<Response> readFailureReply(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  if (ec == http::error::body_limit) {
    return plainTextError(http::status::payload_too_large, "request body too large");
  }
  if (ec == http::error::header_limit) {
    return plainTextError(http::status::request_header_fields_too_large,
                          "request header fields too large");
  }
  return plainTextError(http::status::bad_request, "bad request: " + ec.message());
}

void finish(Response& response, const http::request<http::string_body>& request, bool streamed) {
  response.version(request.version());
  response.keep_alive(request.keep_alive() && !streamed);
  if (!response.body().empty() && response.find(http::field::content_type) == response.end()) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.set(http::field::date, httpDate());
  if (!streamed) response.prepare_payload();
}

void Muxer::handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), [handler = std::move(handler)](const Request& request) {
    return Answer{handler(request), {}};
  });
}

void Muxer::handleStreaming(std::string path, StreamingHandler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Muxer::handlePrefix(std::string prefix, StreamingHandler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

void Muxer::addGuard(Guard guard) { guards_.push_back(std::move(guard)); }

std::optional<Response> Muxer::refuse(const Request& request) const {
  for (const auto& guard : guards_) {
    if (auto refused = guard(request)) return refused;
  }
  return std::nullopt;
}

Answer Muxer::serve(const Request& request) const {
  if (auto refused = refuse(request)) return {std::move(*refused), {}};
  return route(request);
}

Answer Muxer::route(const Request& request) const {
  std::string_view target = request.message.target();
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [route, handler] : routes_) {
    if (route == path) return handler(request);
  }
  for (const auto& [prefix, handler] : prefixes_) {
    if (path.starts_with(prefix)) return handler(request);
  }
  return {plainTextError(http::status::not_found, "404 page not found"), {}};
}

result::Error listenAndServe(unsigned short port, const Muxer& mux,
                             const ConnectionLimits& limits) {
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  net::io_context context;
  tcp::acceptor acceptor(context);
  beast::error_code ec;
  // One IPv6 socket serves IPv4 clients too; without IPv6, listen on IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return result::fail(where + "socket: " + ec.message());
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return result::fail(where + "bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return result::fail(where + "listen: " + ec.message());

  return acceptConnections(context, acceptor, "tcp :" + std::to_string(port), mux,
                           OpenConnections::make(limits));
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
  // The acceptors outlive this call: the other addresses' threads may still be in accept when it
  // returns, on the way to the program's end.
  auto context = std::make_shared<net::io_context>();
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> names;
  for (const auto& listen : addresses) {
    auto address = net::ip::make_address(listen.address);
    std::string name = "tcp " + (address.is_v6() ? "[" + listen.address + "]" : listen.address) +
                       ":" + std::to_string(listen.port);
    tcp::endpoint endpoint(address, listen.port);
    auto acceptor = std::make_shared<tcp::acceptor>(*context);
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return result::fail("listen " + name + ": socket: " + ec.message());
    // An IPv6 address is that address alone, never the IPv4 ones too.
    if (address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return result::fail("listen " + name + ": bind: " + ec.message());
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return result::fail("listen " + name + ": listen: " + ec.message());
    acceptors.push_back(std::move(acceptor));
    names.push_back(std::move(name));
  }

  // Each address is served on a thread of its own; the first that fails ends the call.
  struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<result::Error> error;
  };
  auto ending = std::make_shared<Ending>();
  auto open = OpenConnections::make(limits);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    std::thread([context, acceptor = acceptors[i], name = names[i], &mux, ending, open] {
      result::Error error = acceptConnections(*context, *acceptor, name, mux, open);
      std::lock_guard lock(ending->mutex);
      if (!ending->error) ending->error = std::move(error);
      ending->ended.notify_all();
    }).detach();
  }
  std::unique_lock lock(ending->mutex);
  ending->ended.wait(lock, [&] { return ending->error.has_value(); });
  return *ending->error;
}

Response reply(http::status status, std::string body) {
  Response response{status, 11};
  response.body() = std::move(body);
  return response;
}

Response successReply() { return reply(http::status::ok, "{\"status\":\"success\"}\n"); }

Response errorReply(unsigned code, std::string_view message) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":";
  jsontext::writeString(body, message);
  body += ",\"status\":\"error\"}\n";
  return reply(static_cast<http::status>(code), std::move(body));
}

Response plainTextError(http::status status, std::string_view message) {
  Response response = reply(status, std::string(message) + "\n");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace my_server
