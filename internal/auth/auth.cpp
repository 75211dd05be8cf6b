/*
 * Reads the service's token from a file and builds the guard that compares it with what each
 * request carries. The guard owns its copies of the token and the open paths, so it outlives the
 * caller's. It returns nothing to let a request through and a 401 response to stop it.
 */
#include "auth/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "secretfile/secret_file.hpp"

namespace auth {
namespace {

/// The token a request carries, if it has an Authorization header of the Bearer scheme.
std::optional<std::string_view> bearerToken(const my_server::Request& request) {
  auto found = request.message.find(my_server::http::field::authorization);
  if (found == request.message.end()) return std::nullopt;
  std::string_view value = found->value();
  // The scheme's name in any case.
  constexpr std::string_view kScheme = "Bearer ";
  // substr stops at the value's end, so a value shorter than the scheme compares unequal instead
  // of throwing. A match proves that the prefix removed next is there.
  if (!boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

}  // namespace

result::Result<std::string> readTokenFile(const std::string& path, uid_t owner) {
  auto lines = secretfile::readLines(path, owner);
  if (!lines) return result::fail(lines.error());
  if (lines->empty() || (lines->size() == 1 && lines->front().empty())) {
    return result::fail(path + ": holds no token");
  }
  const std::string& token = lines->front();
  // Bytes from 0x80 up fail whether char is signed (negative, so not above a space) or unsigned
  // (not below 0x7f).
  if (lines->size() > 1 ||
      !std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return result::fail(path +
                        ": the token must be one line of visible ASCII characters, no spaces");
  }
  return token;
}

bool sameSecret(std::string_view given, std::string_view secret) {
  // Every byte of secret is compared with a byte of given (or 0 past its end), and the
  // differences are gathered without branching on them.
  volatile unsigned char differs = given.size() == secret.size() ? 0 : 1;
  // The loop runs over secret, without an early exit. For given "ab" and secret "abc", differs
  // starts at 1 and the third byte is compared with 0; extra bytes of a longer given are not read,
  // as the length flag already refuses it.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differs = differs | static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return differs == 0;
}

my_server::Guard tokenGuard(std::string token, std::set<std::string, std::less<>> openPaths) {
  return [token = std::move(token), openPaths = std::move(openPaths)](
             const my_server::Request& request) -> std::optional<my_server::Response> {
    std::string_view target = request.message.target();
    // Only the path is looked up: "/a?x=1" matches an open path "/a". Without a '?', find gives
    // npos and substr keeps the whole target.
    if (openPaths.contains(target.substr(0, target.find('?')))) return std::nullopt;
    auto given = bearerToken(request);
    if (given && sameSecret(*given, token)) return std::nullopt;
    my_server::Response response = my_server::errorReply(
        my_server::http::status::unauthorized,
        given ? "wrong token" : "this service needs a token: Authorization: Bearer <token>");
    response.set(my_server::http::field::www_authenticate, "Bearer");
    return response;
  };
}

}  // namespace auth
