#include "webview/web_view.hpp"

#include <string>

namespace webview {

namespace http = my_server::http;

bool matchesEtag(std::string_view ifNoneMatch, std::string_view etag) {
  std::string_view rest = ifNoneMatch;
  while (!rest.empty()) {
    const std::string_view::size_type comma = rest.find(',');
    std::string_view tag = rest.substr(0, comma);
    // For the value "a", W/"b" and the etag "b", the first round compares "a"; the second drops
    // the space and the W/ and matches.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    // If-None-Match compares weakly: W/"x" names the same file as "x".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

my_server::Response serve(const Asset& asset, const my_server::Request& request) {
  // The connection loop sends a reply to HEAD without its body.
  const http::verb method = request.message.method();
  if (method != http::verb::get && method != http::verb::head) {
    my_server::Response response = my_server::plainTextError(http::status::method_not_allowed,
                                                             "method not allowed: only GET, HEAD");
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  my_server::Response response;
  // No page of another site may frame the web view to have its buttons clicked; the page loads
  // its scripts (modules among them), its style sheet and its data from the service alone.
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  response.set(http::field::etag, asset.etag);
  response.set(http::field::cache_control, "no-cache");
  const auto ifNoneMatch = request.message.find(http::field::if_none_match);
  if (ifNoneMatch != request.message.end() && matchesEtag(ifNoneMatch->value(), asset.etag)) {
    response.result(http::status::not_modified);
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, asset.contentType);
  response.body() = std::string(asset.body);
  return response;
}

void handleAll(my_server::Muxer& mux) {
  for (const Asset& asset : assets()) {
    // The reference captured is to the element in the span, not to the loop variable, so the
    // assets must outlive the muxer's handlers.
    auto handler = [&asset](const my_server::Request& request) { return serve(asset, request); };
    mux.handle(std::string(asset.path), handler);
    // The page gets a second route with the same handler, so both paths share one etag.
    if (asset.path == "/index.html") mux.handle("/", handler);
  }
}

}  // namespace webview
