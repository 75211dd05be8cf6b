#include "my_server/router.hpp"

#include "jsontext/writer.hpp"

namespace my_server {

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

Response reply(http::status status, std::string body) {
  Response response{status, kHttp11};
  response.body() = std::move(body);
  return response;
}

Response successReply() { return reply(http::status::ok, "{\"status\":\"success\"}\n"); }

Response untypedErrorReply(http::status status, std::string_view message) {
  std::string body = "{\"code\":" + std::to_string(static_cast<unsigned>(status)) + ",\"message\":";
  jsontext::writeString(body, message);
  body += ",\"status\":\"error\"}\n";
  return reply(status, std::move(body));
}

Response errorReply(http::status status, std::string_view message) {
  Response response = untypedErrorReply(status, message);
  response.set(http::field::content_type, "application/json");
  return response;
}

Response plainTextError(http::status status, std::string_view message) {
  Response response = reply(status, std::string(message) + "\n");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace my_server
