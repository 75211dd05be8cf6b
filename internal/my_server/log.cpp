#include "my_server/log.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "servicelog/servicelog.hpp"
#include "visible/visible_text.hpp"

namespace my_server {
namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// name with a capital at its start and after each hyphen, lower case elsewhere
/// ("content-type" becomes "Content-Type"); a name that is not a token stays as it is.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

/// Hands the dump text to write piece by piece: the head at once, the body a slice at a time.
void writeDump(const Request& request, const std::function<void(std::string_view)>& write) {
  const auto& message = request.message;
  std::string text = "----=>--=>--=>----\nClient " + request.clientAddress + "\n\n";

  std::string_view target = message.target();
  text += message.method_string();
  text += ' ';
  text += visible::escaped(target);
  text += " HTTP/" + std::to_string(message.version() / 10) + "." +
          std::to_string(message.version() % 10) + "\r\n";

  // A request in absolute form names its host in the target.
  bool absolute = target.starts_with("http://") || target.starts_with("https://");
  std::vector<std::pair<std::string, std::string_view>> headers;
  std::string host, transferEncoding;
  for (const auto& field : message) {
    std::string name = canonicalHeaderName(field.name_string());
    if (name == "Host") {
      if (host.empty()) host = field.value();
    } else if (name == "Transfer-Encoding") {
      if (!transferEncoding.empty()) transferEncoding += ',';
      transferEncoding += field.value();
    } else if (name == "Authorization") {
      // A credential never reaches the log, whether or not this service asks for one.
      headers.emplace_back(std::move(name), "[redacted]");
    } else {
      headers.emplace_back(std::move(name), field.value());
    }
  }
  if (!absolute && !host.empty()) text += "Host: " + visible::escaped(host) + "\r\n";
  if (!transferEncoding.empty()) {
    text += "Transfer-Encoding: " + visible::escaped(transferEncoding) + "\r\n";
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers) {
    text += visible::escaped(name);
    text += ": ";
    text += visible::escaped(value);
    text += "\r\n";
  }
  text += "\r\n";

  write(text);

  // A chunked request is shown chunked, its body as one chunk. The body's lines stay lines; its
  // other control characters, like those of the head, are made visible, so that a client cannot
  // steer the terminal that shows the log.
  const std::string& body = message.body();
  if (message.chunked()) {
    if (!body.empty()) {
      std::size_t shown = 0;
      visible::escapeKeepingLinesInSlices(body,
                                          [&](std::string_view piece) { shown += piece.size(); });
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", shown);
      write(size);
      visible::escapeKeepingLinesInSlices(body, write);
      write("\r\n");
    }
    write("0\r\n\r\n");
  } else {
    visible::escapeKeepingLinesInSlices(body, write);
  }
  write("\n----<=--<=--<=----");
}

}  // namespace

std::string dumpRequest(const Request& request) {
  std::string text;
  writeDump(request, [&](std::string_view piece) { text += piece; });
  return text;
}

void log_client_request(const Request& request) {
  // Written as it is made: a body of 64 MiB, four times as long when shown, is never held whole
  // a second time. The operand "dorvane log_http_request " and the blank that joins it to the
  // dump text.
  servicelog::Entry entry;
  entry.add("dorvane log_http_request  ");
  writeDump(request, [&](std::string_view piece) { entry.add(piece); });
}

}  // namespace my_server
