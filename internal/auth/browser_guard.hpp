// Access control for browsers: what a page of another site, or one reached through a rebound DNS
// name, may not make a browser do here.
//
// Clients of the specified API are programs, not browsers: a request that carries no Origin, no
// Sec-Fetch-* header and no browser's User-Agent ("Mozilla/...") is let through as it always was.
// A request that carries one is a browser's, and is served only when it comes from the service's
// own page, as its Host names it (Origin "http://<Host>" or "https://<Host>", Sec-Fetch-Site
// "same-origin" or "none"), and its Host is a name a rebound DNS name cannot be: an address
// literal, localhost, the machine's own names, or a name the operator allowed (--allow-host).
// Otherwise it is answered 403 before anything is read or done. One exception: a link on another
// site may open the web view's own files in a tab of their own (a top-level navigation, GET or
// HEAD), the Host check still applying. Over plain HTTP to a LAN address a browser says nothing of
// the site a request comes from: there a request to anything but the page's files must carry the
// page's own mark (kPageHeader).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "my_server/router.hpp"
#include "result/result.hpp"

namespace auth {

/// The header the web view's script puts on each of its requests ("1"). A browser's request of
/// unknown site (no Sec-Fetch-Site, no Origin) to anything but the page's files needs it: a page
/// of another site cannot add it without a CORS preflight.
inline constexpr std::string_view kPageHeader = "X-Dorvane-Page";

/// A host name as names are compared: lower case, without a trailing dot. Fails for an empty
/// name, one longer than DNS carries (253), and for any character but ASCII letters, digits,
/// hyphens and inner dots.
result::Result<std::string> normalHostName(std::string_view name);

/// The names a browser may call the service by, besides address literals, localhost and
/// *.localhost (which a browser resolves to this machine itself, never through DNS). Names may be
/// added while requests are served: a lookup of the machine's full name ends after the start.
class HostNames {
 public:
  /// names in any case, with or without a trailing dot; those that are no host name are left out.
  explicit HostNames(const std::vector<std::string>& names = {});
  /// Adds name (in any case, with or without a trailing dot) unless it is no host name.
  void add(std::string_view name);
  /// Whether name, in its normal form (normalHostName), is one of the names.
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

/// The machine's names, from gethostname: the name it gives, its first label, and that label
/// followed by ".local" (the name multicast DNS announces on the LAN). Fails when gethostname
/// does, or gives what is no host name.
result::Result<std::vector<std::string>> machineHostNames();

/// Looks up the machine's fully qualified name (its canonical name in the resolver) on a thread
/// of its own and adds it to names once found: a slow or absent DNS never holds up the start.
void addFullNameLater(std::shared_ptr<HostNames> names);

/// Paths the guard treats alike: request paths without their query string.
using PathSet = std::set<std::string, std::less<>>;

/// Why request, judged as a browser's, must be refused: a text for the reply and the log, whose
/// values from the request are cut short and shown in printable ASCII. None when it may be
/// served, among them every request without an Origin or Sec-Fetch-* header. pagePaths are the
/// web view's own files, which another site may open by a top-level navigation.
std::optional<std::string> browserRefusal(const my_server::Request& request, const HostNames& names,
                                          const PathSet& pagePaths);

/// The guard: refuses what browserRefusal refuses with 403 {"code":403,"message":...,
/// "status":"error"} as application/json, and logs one entry naming the client, the method, the
/// path and why.
my_server::Guard browserGuard(std::shared_ptr<const HostNames> names, PathSet pagePaths);

}  // namespace auth
