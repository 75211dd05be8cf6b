/*
 * Speaks HTTP/1.1 over TCP with blocking calls, opening a new connection for each request. get()
 * and post() go through exchange(), which reads the whole reply into memory while a Deadline
 * thread watches the socket. stream() reads only the head and then hands the connection to the
 * caller inside a BodyStream, with no deadline on it. To exchange() any status is a reply, while
 * stream() turns every status but 200 into a failure. Both begin their error texts with the method
 * and URL.
 */
#include "ctl/http_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "netaddr/host_port.hpp"

namespace ctl {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kUserAgent = "dorvanectl";
/// The largest reply body dorvanectl reads whole: a task document may be 16 MiB, and its JSON
/// escapes make it longer.
constexpr std::uint64_t kMaxReplyBody = 64 * 1024 * 1024;
/// How much of a refused stream's error reply is read for its message.
constexpr std::size_t kMaxStreamErrorBody = 64 * 1024;

/// A connected socket and the context it belongs to.
struct Connection {
  // The socket refers to its context, so the context comes first: members are built in this order
  // and destroyed in reverse.
  net::io_context context;
  tcp::socket socket{context};
};

result::Result<void> connect(const Endpoint& endpoint, Connection& connection) {
  boost::system::error_code ec;
  tcp::resolver resolver(connection.context);
  auto found = resolver.resolve(endpoint.host, endpoint.port, ec);
  if (ec) return result::fail("resolve " + endpoint.host + ": " + ec.message());
  // Opens the socket and tries the resolved addresses in turn, so ec holds an error only when none
  // of them could be connected.
  net::connect(connection.socket, found, ec);
  if (ec) return result::fail("connect: " + ec.message());
  return {};
}

http::request<http::string_body> makeRequest(const Endpoint& endpoint,
                                             const std::optional<std::string>& token,
                                             http::verb method, std::string_view target) {
  // basePath has no final slash, so "/svc" and "/api/tasks" join to "/svc/api/tasks". Beast writes
  // HTTP/1.1 as 11.
  http::request<http::string_body> request{method, endpoint.basePath + std::string(target), 11};
  request.set(http::field::host, netaddr::joinHostPort(endpoint.host, endpoint.port));
  request.set(http::field::user_agent, kUserAgent);
  if (token) request.set(http::field::authorization, "Bearer " + *token);
  return request;
}

/// Shuts a socket down once its exchange has outlasted its time: a read or write that waits for a
/// service that does not answer then returns with an error.
class Deadline {
 public:
  // The descriptor must stay open for as long as this object lives, because the thread may shut it
  // down at any moment until then.
  Deadline(int fd, std::chrono::seconds limit)
      : thread_([this, fd, limit] {
          std::unique_lock lock(mutex_);
          // The predicate is tested before the first wait, so a done_ set before the thread gets
          // here is not missed. The result is false only when the limit has passed with done_
          // still unset.
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Wakes the thread and joins it, so a quick exchange does not sit out the limit and no shutdown
  // can come after the destructor returns.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  ///< Last, so that it starts once the rest is built.
};

class SocketBodyStream : public BodyStream {
 public:
  explicit SocketBodyStream(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {
    // No limit, but as a number: Boost 1.74's parser compares a Content-Length with an empty
    // limit as larger, and would refuse an error reply's body of any length.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Must succeed once before read() is called. Body bytes that arrive together with the head stay
  // in buffer_, where read() picks them up.
  result::Result<void> readHead(unsigned& status) {
    boost::system::error_code ec;
    http::read_header(connection_->socket, buffer_, parser_, ec);
    if (ec) return result::fail("read the reply: " + ec.message());
    status = parser_.get().result_int();
    return {};
  }

  result::Result<std::string> read() override {
    char piece[16384];
    while (!parser_.is_done()) {
      parser_.get().body().data = piece;
      parser_.get().body().size = sizeof piece;
      boost::system::error_code ec;
      // read_some, not read: read would wait until the whole piece is filled.
      http::read_some(connection_->socket, buffer_, parser_, ec);
      // need_buffer means that piece is full while the body goes on. That is no failure: the bytes
      // are returned and the next call offers the space afresh.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return result::fail("read the stream: " + ec.message());
      // The parser leaves the unused room in size: 384 left of 16384 means 16000 bytes came. When
      // none came, as after mere chunk framing, the loop reads on, because an empty string would
      // tell the caller that the body has ended.
      std::size_t got = sizeof piece - parser_.get().body().size;
      if (got > 0) return std::string(piece, got);
    }
    return std::string();
  }

  int descriptor() override { return connection_->socket.native_handle(); }

 private:
  std::unique_ptr<Connection> connection_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
};

}  // namespace

Client::Client(Endpoint endpoint, std::optional<std::string> token, std::chrono::seconds timeout)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), timeout_(timeout) {}

std::string Client::describe(std::string_view method, std::string_view target) const {
  return std::string(method) + " http://" + endpoint_.host + ":" + endpoint_.port +
         endpoint_.basePath + std::string(target);
}

result::Result<Reply> Client::get(std::string_view target) {
  return exchange("GET", target, std::nullopt);
}

result::Result<Reply> Client::post(std::string_view target, std::string body) {
  return exchange("POST", target, std::move(body));
}

result::Result<Reply> Client::exchange(std::string_view method, std::string_view target,
                                       std::optional<std::string> body) {
  Connection connection;
  // Declared after connection and so destroyed before it: the thread is joined while the
  // descriptor is still open and cannot shut down a number that has been reused.
  std::optional<Deadline> deadline;
  auto failed = [&](const std::string& why) {
    // A passed deadline surfaces as an ordinary read or write error, so it is asked about first to
    // name the real cause.
    if (deadline && deadline->expired()) {
      return result::fail(describe(method, target) + ": no answer within " +
                          std::to_string(timeout_.count()) + " s (--timeout)");
    }
    return result::fail(describe(method, target) + ": " + why);
  };
  if (auto connected = connect(endpoint_, connection); !connected) {
    return failed(connected.error());
  }
  // The descriptor exists only once connect() has opened the socket, so the clock cannot start
  // earlier.
  deadline.emplace(connection.socket.native_handle(), timeout_);
  auto request = makeRequest(endpoint_, token_, body ? http::verb::post : http::verb::get, target);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  boost::system::error_code ec;
  http::write(connection.socket, request, ec);
  if (ec) return failed("send the request: " + ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  http::read(connection.socket, buffer, parser, ec);
  if (ec) return failed("read the reply: " + ec.message());
  const auto& response = parser.get();
  Reply reply{response.result_int(), response.body(), ""};
  if (auto location = response.find(http::field::location); location != response.end()) {
    reply.location = std::string(location->value());
  }
  // The reply is already complete, so an error from this shutdown is ignored.
  connection.socket.shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

result::Result<std::unique_ptr<BodyStream>> Client::stream(
    std::string_view target, const std::map<std::string, std::string>& headers) {
  auto failed = [&](const std::string& why) {
    return result::fail(describe("GET", target) + ": " + why);
  };
  auto connection = std::make_unique<Connection>();
  if (auto connected = connect(endpoint_, *connection); !connected) {
    return failed(connected.error());
  }
  auto request = makeRequest(endpoint_, token_, http::verb::get, target);
  request.set(http::field::accept, "text/event-stream");
  // set replaces a field of the same name, so a caller's header wins over those set above.
  for (const auto& [name, value] : headers) request.set(name, value);
  boost::system::error_code ec;
  http::write(connection->socket, request, ec);
  if (ec) return failed("send the request: " + ec.message());
  auto stream = std::make_unique<SocketBodyStream>(std::move(connection));
  unsigned status = 0;
  if (auto head = stream->readHead(status); !head) return failed(head.error());
  if (http::int_to_status(status) != http::status::ok) {
    Reply reply{status, "", ""};
    for (;;) {
      auto piece = stream->read();
      // The size is tested before a piece is added, so the text may pass 65536 bytes by one piece,
      // up to 81920. A broken read keeps what came before it.
      if (!piece || piece->empty() || reply.body.size() > kMaxStreamErrorBody) break;
      reply.body += *piece;
    }
    return failed(std::to_string(status) + " " + replyMessage(reply));
  }
  return std::unique_ptr<BodyStream>(std::move(stream));
}

std::string replyMessage(const Reply& reply) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // and falls through to the plain text.
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_object()) {
    auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string()) return message->get<std::string>();
  }
  std::string text = reply.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) return text;
  return "status " + std::to_string(reply.statusCode);
}

}  // namespace ctl
