// The route table and its replies: what a handler is given and answers, the guards that look
// first, and the replies the handlers share. No sockets: the connection loop serves it, and so
// does the fleet bridge, with requests that came by no connection.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace my_server {

namespace http = boost::beast::http;

/// Largest request body the service takes, by HTTP or by any other way a request reaches the
/// route table: larger ones are answered 413.
inline constexpr std::uint64_t kMaxBody = 64ull << 20;
/// HTTP/1.1 as Beast numbers it, the version of every reply made here.
inline constexpr unsigned kHttp11 = 11;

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

// Replies shared by the handlers.

/// status with body, which is JSON text or empty.
Response reply(http::status status, std::string body);
/// 200 {"status":"success"}
Response successReply();
/// status {"code":status,"message":message,"status":"error"} as application/json: the errors of
/// the API under /api/, of the guards and of the fleet bridge's commands.
Response errorReply(http::status status, std::string_view message);
/// The same error with no content type, as the routes outside /api/ send it: their JSON goes out
/// labelled as the connection loop labels a reply without a type.
Response untypedErrorReply(http::status status, std::string_view message);
/// status with message and a line feed as plain text, not to be sniffed as anything else.
Response plainTextError(http::status status, std::string_view message);

}  // namespace my_server
