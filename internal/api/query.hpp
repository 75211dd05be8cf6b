// What a request to the API carries: numbers in its query string, its path, or a header, and the
// names in its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace api {

/// Most items one request lists.
inline constexpr std::size_t kMaxLimit = 1000;

/// A whole decimal number without sign; nothing for anything else.
std::optional<std::uint64_t> parseNumber(std::string_view text);

/// A task id in a path: a whole number, or a failure saying it is none.
result::Result<std::uint64_t> taskId(std::string_view text);

/// One part of a path (between slashes) with its percent-escapes ("%20") decoded, so that a name
/// that needs them reaches its route; fails for a "%" not followed by two hexadecimal digits.
result::Result<std::string> decodedPathPart(std::string_view part);

/// The query string's numeric parameters: each a whole number or a failure naming it.
class Query {
 public:
  /// The query of a request target ("/path?a=1&b=2"); none when it has no "?".
  explicit Query(std::string_view target);

  /// The value of parameter name (its last occurrence), nothing when absent.
  result::Result<std::optional<std::uint64_t>> number(std::string_view name) const;

  /// The limit parameter: from 1, at most kMaxLimit, fallback when absent.
  result::Result<std::size_t> limit(std::size_t fallback) const;

 private:
  std::string_view query_;
};

}  // namespace api
