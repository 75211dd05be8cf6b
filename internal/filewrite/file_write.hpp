// Writing a whole buffer into a file descriptor and closing it, the one loop the service's own
// files go through (a task document in /tmp, the bridge's acknowledged seq).
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace filewrite {

/// Writes every byte of bytes to fd (a short write is continued, EINTR retried), then closes fd
/// whatever happened. Fails with "write <name>: <why>" when a write or the close failed.
result::Result<void> writeAndClose(int fd, std::string_view bytes, const std::string& name);

}  // namespace filewrite
