#include "auth/browser_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "netaddr/host_port.hpp"
#include "servicelog/servicelog.hpp"

namespace auth {
namespace {

namespace http = my_server::http;

/// Room for a name gethostname gives (HOST_NAME_MAX is 64) and its end.
constexpr std::size_t kHostNameBuffer = 256;

// Header names, schemes and fetch metadata are compared in any ASCII case.
using boost::beast::iequals;

bool startsWithText(std::string_view text, std::string_view prefix) {
  return iequals(text.substr(0, prefix.size()), prefix);
}

/// text as it may go into a reply or a log entry: printable ASCII, other bytes as \xHH, and at
/// most a little more than limit characters.
std::string printable(std::string_view text, std::size_t limit = 100) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == limit) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

/// The values of every header named name (in any case).
std::vector<std::string_view> valuesOf(const my_server::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& field : request.message) {
    if (iequals(field.name_string(), name)) values.push_back(field.value());
  }
  return values;
}

/// The one value of header name, or none when it is missing or given more than once.
std::optional<std::string_view> onlyValueOf(const my_server::Request& request,
                                            std::string_view name) {
  auto values = valuesOf(request, name);
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

/// Whether the request carries anything only a browser sends: Origin or a Sec-Fetch-* header.
bool fromBrowser(const my_server::Request& request) {
  for (const auto& field : request.message) {
    std::string_view name = field.name_string();
    if (iequals(name, "origin") || startsWithText(name, "sec-fetch-")) return true;
    // Over plain HTTP to an address that is neither loopback nor localhost, a browser sends no
    // Sec-Fetch-* header, and no Origin with a GET; its User-Agent, which no page can change in
    // Chromium and none of another site in any browser, still says what it is.
    if (iequals(name, "user-agent") && startsWithText(field.value(), "Mozilla/")) return true;
  }
  return false;
}

/// The host of a Host value without its port: an address literal, or a name in normal form.
struct HostName {
  std::string name;
  bool literal = false;
};

/// Reads a Host value, "name[:port]", "a.b.c.d[:port]" or "[ipv6][:port]"; none when it is
/// anything else.
std::optional<HostName> readHost(std::string_view value) {
  // A port as a browser writes it: no leading zeros beyond its five digits.
  constexpr std::size_t kPortDigits = 5;
  auto split = netaddr::splitHostPort(value);
  if (!split ||
      (split->port && (split->port->size() > kPortDigits || !netaddr::parsePort(*split->port)))) {
    return std::nullopt;
  }
  const std::string& host = split->host;
  bool bracketed = split->bracketed;
  if (bracketed) {
    // 45 characters hold the longest IPv6 address; a zone ("%25eth0") is no part of a Host.
    std::array<unsigned char, 16> address;
    if (host.size() > 45 || ::inet_pton(AF_INET6, host.c_str(), address.data()) != 1) {
      return std::nullopt;
    }
    return HostName{host, true};
  }
  std::array<unsigned char, 4> address;
  if (host.size() <= 15 && ::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
    return HostName{host, true};
  }
  auto name = normalHostName(host);
  if (!name) return std::nullopt;
  return HostName{std::move(*name), false};
}

/// Why a browser may not call the service by the Host the request names; none when it may.
std::optional<std::string> hostRefusal(const my_server::Request& request, const HostNames& names) {
  auto value = onlyValueOf(request, "host");
  if (!value) return "a browser's request must name this service in exactly one Host header";
  auto host = readHost(*value);
  if (!host) return "Host \"" + printable(*value) + "\" is no host name or address";
  if (host->literal || host->name == "localhost" || host->name.ends_with(".localhost") ||
      names.contains(host->name)) {
    return std::nullopt;
  }
  return "Host " + host->name +
         " is not a name of this service, and a page of another site could have its DNS name "
         "point here; if the robot is reached by that name, add --allow-host " +
         host->name;
}

/// Whether request is a top-level navigation, by GET or HEAD, to one of pagePaths.
bool opensThePage(const my_server::Request& request, const PathSet& pagePaths) {
  auto method = request.message.method();
  if (method != http::verb::get && method != http::verb::head) return false;
  std::string_view target = request.message.target();
  if (!pagePaths.contains(target.substr(0, target.find('?')))) return false;
  auto mode = onlyValueOf(request, "sec-fetch-mode");
  auto dest = onlyValueOf(request, "sec-fetch-dest");
  // Without fetch metadata (plain HTTP to a LAN address) the page's files are served as files
  // are: they hold nothing and do nothing, and the page refuses to be framed by its own headers.
  if (valuesOf(request, "sec-fetch-mode").empty() && valuesOf(request, "sec-fetch-dest").empty() &&
      valuesOf(request, "sec-fetch-site").empty()) {
    return valuesOf(request, "origin").empty();
  }
  // A frame navigates too ("iframe"): the page of another site must not frame ours.
  return mode && dest && iequals(*mode, "navigate") && iequals(*dest, "document");
}

/// Why a browser's request whose site the browser did not say (no Sec-Fetch-Site, no Origin: a
/// GET over plain HTTP, an image or a form of another site among them) is refused: unless the
/// web view's own script marked it, which another site's page cannot do without a CORS
/// preflight, and the service answers none.
std::optional<std::string> unmarkedRefusal(const my_server::Request& request) {
  if (!valuesOf(request, "sec-fetch-site").empty() || !valuesOf(request, "origin").empty()) {
    return std::nullopt;
  }
  auto mark = onlyValueOf(request, kPageHeader);
  if (mark && *mark == "1") return std::nullopt;
  // The page is where the browser reached the service: the Host it names (read above, so
  // printable ASCII) holds the port it connected to, whichever the service listens on.
  return "a browser's request must come from the service's own page (http://" +
         std::string(*onlyValueOf(request, "host")) + "/), which marks it with " +
         std::string(kPageHeader) + ": 1";
}

constexpr std::string_view kOtherSite = "a page of another site may not use this service";

/// Why the site the request comes from is not this service's own; none when it is.
std::optional<std::string> siteRefusal(const my_server::Request& request) {
  auto sites = valuesOf(request, "sec-fetch-site");
  if (sites.size() > 1) return "several Sec-Fetch-Site headers";
  if (sites.size() == 1 && !iequals(sites[0], "same-origin") && !iequals(sites[0], "none")) {
    return std::string(kOtherSite) + " (Sec-Fetch-Site: " + printable(sites[0]) + ")";
  }
  auto origins = valuesOf(request, "origin");
  if (origins.size() > 1) return "several Origin headers";
  if (origins.empty()) return std::nullopt;
  // Host was read above: it is printable ASCII.
  std::string_view host = *onlyValueOf(request, "host"), origin = origins[0];
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithText(origin, scheme) && iequals(origin.substr(scheme.size()), host)) {
      return std::nullopt;
    }
  }
  return std::string(kOtherSite) + " (Origin: " + printable(origin) + "; its own is http://" +
         std::string(host) + " or https://" + std::string(host) + ")";
}

}  // namespace

result::Result<std::string> normalHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return result::fail("empty host name");
  // The longest name DNS carries.
  if (name.size() > 253)
    return result::fail("\"" + printable(name) + "\" is no host name: too long");
  std::string normal;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return result::fail("\"" + printable(name) +
                          "\" is no host name: letters, digits, hyphens and dots only");
    }
    normal += c;
  }
  if (normal.starts_with('.') || normal.find("..") != normal.npos) {
    return result::fail("\"" + normal + "\" is no host name: it has an empty label");
  }
  return normal;
}

HostNames::HostNames(const std::vector<std::string>& names) {
  for (const auto& name : names) add(name);
}

void HostNames::add(std::string_view name) {
  auto normal = normalHostName(name);
  if (!normal) return;
  std::lock_guard lock(mutex_);
  names_.insert(std::move(*normal));
}

bool HostNames::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

result::Result<std::vector<std::string>> machineHostNames() {
  char buffer[kHostNameBuffer] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return result::fail(std::string("gethostname: ") + std::strerror(errno));
  }
  auto normal = normalHostName(buffer);
  if (!normal) return result::fail("the machine's name: " + normal.error());
  std::string shortName = normal->substr(0, normal->find('.'));
  return std::vector<std::string>{*normal, shortName, shortName + ".local"};
}

void addFullNameLater(std::shared_ptr<HostNames> names) {
  char buffer[kHostNameBuffer] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return;
  std::string name = buffer;
  auto lookUp = [names = std::move(names), name = std::move(name)] {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
    if (found && found->ai_canonname) names->add(found->ai_canonname);
    ::freeaddrinfo(found);
  };
  try {
    std::thread(std::move(lookUp)).detach();
  } catch (const std::system_error&) {
    // No thread: the names gethostname gives are all there is.
  }
}

std::optional<std::string> browserRefusal(const my_server::Request& request, const HostNames& names,
                                          const PathSet& pagePaths) {
  if (!fromBrowser(request)) return std::nullopt;
  if (auto refused = hostRefusal(request, names)) return refused;
  if (opensThePage(request, pagePaths)) return std::nullopt;
  if (auto refused = siteRefusal(request)) return refused;
  return unmarkedRefusal(request);
}

my_server::Guard browserGuard(std::shared_ptr<const HostNames> names, PathSet pagePaths) {
  return [names = std::move(names), pagePaths = std::move(pagePaths)](
             const my_server::Request& request) -> std::optional<my_server::Response> {
    auto why = browserRefusal(request, *names, pagePaths);
    if (!why) return std::nullopt;
    std::string_view target = request.message.target();
    servicelog::write({"dorvane [browser request refused]", request.clientAddress,
                       printable(request.message.method_string()),
                       printable(target.substr(0, target.find('?'))) + ":", *why});
    return my_server::errorReply(http::status::forbidden, *why);
  };
}

}  // namespace auth
