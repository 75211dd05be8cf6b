// Writing a GNU tar image: the build step packs the interpreter package with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result/result.hpp"

namespace launcher {

/// One regular file of a tar image.
struct TarMember {
  std::string name;  ///< no directory part; at most 100 bytes
  std::string data;
  std::int64_t mtime;  ///< seconds since the epoch
};

/// The GNU tar image of `members`, in the order given: per member a header block (mode 0664,
/// uid and gid 1001, empty owner and group names) and its data in 512-byte blocks, then two or
/// more zero blocks up to a whole number of 10240-byte records.
///
/// Fails when a name or number does not fit its header field.
result::Result<std::string> tarImage(const std::vector<TarMember>& members);

}  // namespace launcher
