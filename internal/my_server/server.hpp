// The HTTP layer: requests and replies, the route table, and the connection loop.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "my_server/pace.hpp"
#include "result/result.hpp"

namespace my_server {

namespace http = boost::beast::http;

/// The service's port, on all local addresses.
inline constexpr unsigned short kPort = 56790;

/// A request as a handler sees it: the whole message, body included, and who sent it.
struct Request {
  http::request<http::string_body> message;
  std::string clientAddress;  ///< "address:port" of the peer, "[address]:port" for IPv6.
  /// This service's own end of the connection, in the same form; empty for a request that came
  /// by no connection of its own (a command from the fleet bridge).
  std::string serverAddress = {};
};

/// What a handler answers. The connection loop fills in the protocol version, keep-alive, the
/// length and, for a non-empty body without one, the content type "text/plain; charset=utf-8".
using Response = http::response<http::string_body>;

using Handler = std::function<Response(const Request&)>;

/// Writes a streamed reply's body piece by piece, once its head has gone out.
class BodyWriter {
 public:
  /// Sends text; false once the client is gone or the writer was stopped.
  virtual bool write(std::string_view text) = 0;
  /// Makes the pending write and every later one fail. Safe from any thread.
  virtual void stop() = 0;

 protected:
  ~BodyWriter() = default;
};

/// What the route table answers: a whole reply, or the head of a reply whose body stream writes
/// for as long as it likes (an event stream). A streamed head goes out without a length, and the
/// connection closes after the body.
struct Answer {
  Response response;
  std::function<void(BodyWriter&)> stream;
};

using StreamingHandler = std::function<Answer(const Request&)>;

/// Looks at a request before any route does: a reply refuses it, nothing lets it through. A guard
/// decides on the request's head: the connection loop asks before it reads the body, so the
/// request it sees may have an empty body whatever Content-Length says.
using Guard = std::function<std::optional<Response>(const Request&)>;

/// Route table: maps exact request paths to handlers, and path prefixes to handlers of every path
/// below them. Any method is served alike and the query string is not part of the path; an exact
/// path wins over a prefix; any other path gets 404 "404 page not found".
class Muxer {
 public:
  void handle(std::string path, Handler handler);
  /// Routes every path that begins with prefix (such as "/api/") to handler, which may answer
  /// with a stream.
  void handlePrefix(std::string prefix, StreamingHandler handler);
  /// Routes path to a handler that may answer with a stream.
  void handleStreaming(std::string path, StreamingHandler handler);
  /// Has guard look at every request first, whatever its path, streamed routes and unknown
  /// paths included: what it refuses reaches no handler. Guards ask in the order they were
  /// added; the first refusal answers.
  void addGuard(Guard guard);
  /// The first guard's refusal of request, or none when every guard lets it through.
  std::optional<Response> refuse(const Request& request) const;
  /// Answers a request that the guards let through: its route's answer, or 404.
  Answer route(const Request& request) const;
  /// refuse, then route: for a request that arrives whole (a command from the fleet bridge).
  Answer serve(const Request& request) const;

 private:
  std::vector<Guard> guards_;
  std::vector<std::pair<std::string, StreamingHandler>> routes_;
  std::vector<std::pair<std::string, StreamingHandler>> prefixes_;
};

/// The default of ConnectionLimits::maxConnections (--max-connections).
inline constexpr std::size_t kDefaultMaxConnections = 4096;

/// How many clients the service holds at once, and how long each may take.
struct ConnectionLimits {
  Timeouts timeouts;
  /// Connections served at once; one more is closed as soon as it is accepted, unserved. Lowered
  /// at the start when the open-file limit leaves too few descriptors for this many.
  std::size_t maxConnections = kDefaultMaxConnections;
};

/// Serves mux on port, one thread per connection. Returns only when it cannot listen or accept any
/// more: what failed.
result::Error listenAndServe(unsigned short port, const Muxer& mux,
                             const ConnectionLimits& limits = {});

/// One local address and port to listen on.
struct ListenAddress {
  std::string address;  ///< An IPv4 or IPv6 address, without brackets ("::1").
  unsigned short port = 0;
};

/// Reads "ADDR:PORT", "[IPV6-ADDR]:PORT" for IPv6: a numeric address and a port from 1 to 65535.
result::Result<ListenAddress> parseListenAddress(std::string_view text);

/// Serves mux on each of addresses, one thread per connection, limits holding for all of them
/// together. Every address is bound before any is served; returns only when one cannot be
/// listened on or accept any more: what failed.
result::Error listenAndServe(const std::vector<ListenAddress>& addresses, const Muxer& mux,
                             const ConnectionLimits& limits = {});

// Replies shared by the handlers.

/// status with body, which is JSON text or empty.
Response reply(http::status status, std::string body);
/// 200 {"status":"success"}
Response successReply();
/// code {"code":code,"message":message,"status":"error"}
Response errorReply(unsigned code, std::string_view message);
/// The same, by the status's name.
inline Response errorReply(http::status status, std::string_view message) {
  return errorReply(static_cast<unsigned>(status), message);
}
/// status with message and a line feed as plain text, not to be sniffed as anything else.
Response plainTextError(http::status status, std::string_view message);

}  // namespace my_server
