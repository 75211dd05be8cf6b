// A synchronous HTTP/1.1 client of the service (Boost.Beast): one connection per request, and
// streamed bodies read piece by piece as they arrive.
#pragma once

#include <boost/beast/http/status.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/options.hpp"
#include "result/result.hpp"

namespace ctl {

namespace http = boost::beast::http;

struct Reply {
  /// The status code as the service sent it, a code Beast does not know too.
  unsigned statusCode = 0;
  std::string body;
  std::string location;

  /// The status code by name (http::status::unknown for one Beast does not know).
  http::status status() const { return http::int_to_status(statusCode); }
};

/// A response body being read as it arrives (an event stream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The next bytes of the body; empty once the service has ended it. Fails when the connection
  /// breaks.
  virtual result::Result<std::string> read() = 0;
  /// The socket's descriptor, which a signal handler may shut down to end a read that waits.
  virtual int descriptor() = 0;
};

class Client {
 public:
  /// A client of the service at endpoint; with a token, every request carries it as a bearer
  /// token. A request that has not been answered within timeout fails (a stream never does).
  Client(Endpoint endpoint, std::optional<std::string> token, std::chrono::seconds timeout);

  const Endpoint& endpoint() const { return endpoint_; }

  /// GET target (a route like "/api/tasks"). Fails when the service cannot be reached or the
  /// exchange breaks; any status is a reply.
  result::Result<Reply> get(std::string_view target);

  /// POST target with a JSON body.
  result::Result<Reply> post(std::string_view target, std::string body);

  /// GET target as a stream: fails unless the reply is 200 (the error reply's message in the
  /// text).
  result::Result<std::unique_ptr<BodyStream>> stream(
      std::string_view target, const std::map<std::string, std::string>& headers);

  /// "GET http://host:port/target", for messages.
  std::string describe(std::string_view method, std::string_view target) const;

 private:
  result::Result<Reply> exchange(std::string_view method, std::string_view target,
                                 std::optional<std::string> body);

  Endpoint endpoint_;
  std::optional<std::string> token_;
  std::chrono::seconds timeout_;
};

/// The "message" of an error reply ({"code","message","status"}), else the body's text, else the
/// status code.
std::string replyMessage(const Reply& reply);

}  // namespace ctl
