// Access control: the secret token a client shows in "Authorization: Bearer <token>".
//
// With a token, every request but those for the web view's own files must carry it; any other is
// answered 401 before a route sees it. The token is read once, from a file only the service's
// user can read, and compared in time that does not depend on where a wrong token differs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "my_server/router.hpp"
#include "result/result.hpp"

namespace auth {

/// Reads the token from the file at path: its whole text but for a final line feed ("\n" or
/// "\r\n"). Fails unless the file is a regular file (links are followed), owned by owner, with no
/// permission for group or others, and holds a token of visible ASCII characters.
result::Result<std::string> readTokenFile(const std::string& path, uid_t owner);

/// Whether given equals secret. The time it takes depends on secret's length alone, not on
/// given's bytes or length.
bool sameSecret(std::string_view given, std::string_view secret);

/// The guard of a service with token: refuses a request whose path is not one of openPaths and
/// that does not carry "Authorization: Bearer <token>" with 401 {"code":401,"message":...,
/// "status":"error"} and "WWW-Authenticate: Bearer".
my_server::Guard tokenGuard(std::string token, std::set<std::string, std::less<>> openPaths);

}  // namespace auth
