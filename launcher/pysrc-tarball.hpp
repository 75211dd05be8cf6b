// The interpreter package the launcher carries, as the build packed it.
#pragma once

#include <cstdint>

namespace launcher {

/// The interpreter package as the build packed it: a GNU tar image of its modules. The definitions
/// are generated into the build tree by pysrc_pack from interpreter/, so a change to any module
/// rebuilds the launcher.
extern const unsigned char text_content[];

struct PysrcTarball {
  std::uint64_t length;
  const unsigned char* bytes;
};

/// A view of `text_content`, set before main runs (constant initialisation).
extern const PysrcTarball pysrc_tarball;

}  // namespace launcher
