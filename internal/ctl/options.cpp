/*
 * Checks and splits what the user supplies before it is used: the service's URL, NAME=JSON
 * arguments and a token file. Each function returns either the finished value or an error text
 * that quotes the offending input or names the file. parseArgs() builds on parseArg() and stops at
 * the first argument that fails.
 */
#include "ctl/options.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "netaddr/host_port.hpp"
#include "secretfile/secret_file.hpp"

namespace ctl {

result::Result<Endpoint> parseUrl(std::string_view url) {
  auto bad = [&](const std::string& why) {
    return result::fail("bad URL \"" + std::string(url) + "\": " + why);
  };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    if (url.find("://") != std::string_view::npos) return bad("only http:// is spoken");
    return bad("it must begin with http://");
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint endpoint{std::string(url), "", "80", ""};
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    endpoint.basePath = std::string(path);
  }
  if (authority.find('@') != std::string_view::npos) return bad("user names are not supported");
  auto split = netaddr::splitHostPort(authority);
  if (!split) return bad(split.error());
  // The port stays as written: it goes into the Host header and the resolver as it is.
  if (split->port) endpoint.port = *split->port;
  // Runs on the default too, but only a written port can fail. The parsed number is dropped, as
  // the text is what gets used.
  if (!netaddr::parsePort(endpoint.port)) {
    return bad("port \"" + endpoint.port + "\" is not a number from 1 to 65535");
  }
  endpoint.host = std::move(split->host);
  return endpoint;
}

result::Result<std::pair<std::string, nlohmann::json>> parseArg(std::string_view text) {
  // Only the first "=" splits, so the JSON may hold more of them: q="a=b" gives the name q and the
  // text a=b.
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return result::fail("--arg " + std::string(text) + ": expected NAME=JSON");
  }
  std::string name(text.substr(0, equals));
  if (name.empty()) return result::fail("--arg " + std::string(text) + ": the name is empty");
  std::string_view value = text.substr(equals + 1);
  // Exceptions are off, so bad JSON comes back as a discarded value. An empty value, as in "n=",
  // is refused this way too.
  nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
  if (parsed.is_discarded()) {
    return result::fail("--arg " + std::string(text) + ": the value is not JSON (a text needs " +
                        "quotes: " + name + "='\"...\"')");
  }
  return std::pair{std::move(name), std::move(parsed)};
}

result::Result<nlohmann::json> parseArgs(const std::vector<std::string>& texts) {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& text : texts) {
    auto arg = parseArg(text);
    if (!arg) return result::Error{arg.error()};
    // Checked before the assignment, which would otherwise silently replace the earlier value.
    if (args.contains(arg->first)) {
      return result::fail("--arg " + arg->first + ": given twice");
    }
    args[arg->first] = std::move(arg->second);
  }
  return args;
}

result::Result<std::string> readTokenFile(const std::filesystem::path& path) {
  auto lines = secretfile::readLines(path);
  if (!lines) return result::fail("token file " + lines.error());
  // Blanks around the token, and empty lines, are what an editor leaves.
  std::vector<std::string> tokens;
  for (const std::string& line : *lines) {
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // For two blanks, "abc" and a tab, first is 2 and the last match 4, so 4 - 2 + 1 = 3
    // characters remain. Blanks inside the token are kept.
    tokens.push_back(line.substr(first, line.find_last_not_of(" \t") - first + 1));
  }
  if (tokens.empty()) return result::fail("token file " + path.string() + ": empty");
  if (tokens.size() > 1)
    return result::fail("token file " + path.string() + ": more than one line");
  return tokens.front();
}

}  // namespace ctl
