/*
 * Builds a GNU tar archive in memory as a single string. Each member adds a 512-byte header, its
 * data and zero padding up to the next block, and zero blocks close the archive. The first member
 * whose header cannot be written ends the work with its error, so no partial image is returned.
 */
#include "launcher/tar_image.hpp"

#include <cstdio>
#include <cstring>

namespace launcher {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 20 * kBlock;

/// Writes `value` as `digits` octal digits with leading zeros, followed by a NUL.
result::Result<void> putOctal(char* field, int digits, std::uint64_t value,
                              const std::string& what) {
  // An octal digit holds three bits, so 11 digits take values up to 2^33 - 1 and 2^33 fails.
  if (value >> (3 * digits) != 0) {
    return result::fail(what + " does not fit in " + std::to_string(digits) + " octal digits");
  }
  std::snprintf(field, static_cast<std::size_t>(digits) + 1, "%0*llo", digits,
                static_cast<unsigned long long>(value));
  return {};
}

result::Result<std::string> header(const TarMember& member) {
  if (member.name.empty() || member.name.size() > 100) {
    return result::fail("member name '" + member.name + "' must have 1 to 100 bytes");
  }
  if (member.mtime < 0) return result::fail(member.name + ": mtime before 1970");
  char block[kBlock] = {};
  std::memcpy(block, member.name.data(), member.name.size());
  std::memcpy(block + 100, "0000664", 8);
  std::memcpy(block + 108, "0001751", 8);  // uid 1001
  std::memcpy(block + 116, "0001751", 8);  // gid 1001
  auto size = putOctal(block + 124, 11, member.data.size(), member.name + ": size");
  if (!size) return result::fail(size.error());
  auto mtime =
      putOctal(block + 136, 11, static_cast<std::uint64_t>(member.mtime), member.name + ": mtime");
  if (!mtime) return result::fail(mtime.error());
  block[156] = '0';                        // regular file
  std::memcpy(block + 257, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
  // The checksum counts its own field as eight blanks.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned, so a name byte of 0xC3 adds 195 and not a negative number.
  for (unsigned char byte : block) sum += byte;
  // Six digits and the NUL fill bytes 148 to 154; the blank below takes byte 155. The sum is at
  // most 512 * 255 = 130560, which six octal digits hold.
  auto checksum = putOctal(block + 148, 6, sum, "checksum");
  if (!checksum) return result::fail(checksum.error());
  block[155] = ' ';
  return std::string(block, kBlock);
}

}  // namespace

result::Result<std::string> tarImage(const std::vector<TarMember>& members) {
  std::string image;
  for (const TarMember& member : members) {
    auto block = header(member);
    if (!block) return result::fail(block.error());
    image += *block;
    image += member.data;
    // Rounds up to a whole block: 512 header bytes and 5 data bytes make 517, which becomes 1024.
    // Empty data adds no block.
    image.resize((image.size() + kBlock - 1) / kBlock * kBlock, '\0');
  }
  image.resize(image.size() + 2 * kBlock, '\0');
  image.resize((image.size() + kRecord - 1) / kRecord * kRecord, '\0');
  return image;
}

}  // namespace launcher
