// The bridge's acknowledged seq: the last event the broker acknowledged with all before it, kept in
// a small file so that a restart of the service resumes after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "result/result.hpp"

namespace mqtt {

/// The seq text is, digits alone.
std::optional<std::uint64_t> parseSeq(std::string_view text);

/// The seq an acknowledged-seq file keeps: nothing when there is no file yet. Fails when the file
/// cannot be read or holds anything but a seq and a line feed (then the bridge publishes every
/// event the history keeps: repeats, but nothing lost).
result::Result<std::optional<std::uint64_t>> readAckedSeq(const std::filesystem::path& file);

/// Replaces file by one that keeps seq: written beside it and renamed over it, so that a kill at
/// any moment leaves the old seq or the new one, never a part of either.
result::Result<void> writeAckedSeq(const std::filesystem::path& file, std::uint64_t seq);

}  // namespace mqtt
