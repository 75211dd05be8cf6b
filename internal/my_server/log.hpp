// The request dump that every handler that may change something logs first.
#pragma once

#include <string>

#include "my_server/router.hpp"

namespace my_server {

/// The dump text: an opening banner, the client's address, the request in HTTP/1.1 wire form
/// (request line, Host, Transfer-Encoding, the other header lines sorted by name, an empty line,
/// the body), and a closing banner. An Authorization header's value shows as "[redacted]". What
/// the client wrote is shown with its control characters made visible (visible::escaped; the
/// body keeps its line ends), so a chunk size counts the body as shown.
std::string dumpRequest(const Request& request);

/// Logs the dump as one entry "dorvane log_http_request " + dump text.
void log_client_request(const Request& request);

}  // namespace my_server
