// The web view: the page at "/" and its script modules and style sheet, carried in the binary.
//
// Every file of web/ (the build finds them) is packed into the program at build time (web_pack).
// Each is served with its content type, an entity tag made from its bytes at build time and
// "Cache-Control: no-cache", so a browser asks again each time and gets 304 while it already has
// this build's file.
#pragma once

#include <span>
#include <string_view>

#include "my_server/router.hpp"

namespace webview {

/// One file of the page.
struct Asset {
  std::string_view path;         ///< "/app.js"; index.html is served at "/" as well.
  std::string_view contentType;  ///< "text/javascript; charset=utf-8"
  std::string_view etag;         ///< A quoted entity tag: "\"0123456789abcdef\""
  std::string_view body;
};

/// Every file of the page (the generated unit defines it).
std::span<const Asset> assets();

/// Whether an If-None-Match value names etag: "*", or a list of tags, weak or strong.
bool matchesEtag(std::string_view ifNoneMatch, std::string_view etag);

/// The reply to request for asset: the file, or 304 when the client has it; GET and HEAD only.
my_server::Response serve(const Asset& asset, const my_server::Request& request);

/// Routes "/" and every file's path to it.
void handleAll(my_server::Muxer& mux);

}  // namespace webview
