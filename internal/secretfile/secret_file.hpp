// Files that hold a secret (the service's token, dorvanectl's token, the broker's password): read
// only when no one but their owner may read or change them, so that a secret is never taken from
// a file others could have read it from or put their own into.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result/result.hpp"

namespace secretfile {

/// The most a secret file may hold: far more than any token or password line.
inline constexpr std::size_t kMaxBytes = 4096;

/// The lines of the file at path, without their line ends (a carriage return before a line feed
/// goes too; a last line feed ends the last line). The file must be a regular file (a FIFO or a
/// device is never waited on), no bigger than kMaxBytes, with no permission for its group or
/// others, and, when owner is given, owned by owner. Fails with "<path>: <why>"; a failed call
/// names the call.
result::Result<std::vector<std::string>> readLines(const std::filesystem::path& path,
                                                   std::optional<uid_t> owner = std::nullopt);

}  // namespace secretfile
