// What dorvanectl reads from its command line and environment: the service's URL, --arg values
// and the bearer token.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace ctl {

/// Where the service listens, from a URL like "http://host:port".
struct Endpoint {
  /// The URL as given, for messages.
  std::string url;
  std::string host;
  std::string port;
  /// What the URL has after the authority, without a final "/"; prefixed to every route.
  std::string basePath;
};

/// The URL dorvanectl talks to when neither --url nor DORVANE_URL names one.
inline constexpr std::string_view kDefaultUrl = "http://localhost:56790";
/// Seconds a request may wait for its answer: more than the 60 s the service gives the check of a
/// task it is sent before it answers.
inline constexpr int kDefaultTimeoutSeconds = 90;

/// Reads "http://host[:port][/path]". Only plain http is spoken; the port defaults to 80.
result::Result<Endpoint> parseUrl(std::string_view url);

/// Reads one --arg "NAME=JSON": the name (not empty) and the parsed value.
result::Result<std::pair<std::string, nlohmann::json>> parseArg(std::string_view text);

/// The "args" object of a submission from every --arg in order; a name given twice fails.
result::Result<nlohmann::json> parseArgs(const std::vector<std::string>& texts);

/// The token in a token file: its text without the white space around it. Refuses a file that
/// anyone but its owner may read or write (mode wider than 0600), and an empty one.
result::Result<std::string> readTokenFile(const std::filesystem::path& path);

}  // namespace ctl
