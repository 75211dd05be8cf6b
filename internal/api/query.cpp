/*
 * Turns the text of a request into checked values. Path ids and query parameters go through the
 * same strict number parse, and failures carry a message fit for the reply. A Query keeps only a
 * view into its target, so that text must outlive it.
 */
#include "api/query.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace api {

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12a" and the error check a value beyond 64 bits;
  // from_chars takes no sign for an unsigned type.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

result::Result<std::uint64_t> taskId(std::string_view text) {
  auto id = parseNumber(text);
  if (!id) return result::fail("task id: not a whole number: " + std::string(text));
  return *id;
}

result::Result<std::string> decodedPathPart(std::string_view part) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      decoded += part[i];
      continue;
    }
    // In "%4" at i = 0 the test 2 < 2 fails, so the part is never read past its end. "%2F" gives 2
    // * 16 + 15 = 47, a slash inside the name.
    int high = i + 2 < part.size() ? hexValue(part[i + 1]) : -1;
    int low = high >= 0 ? hexValue(part[i + 2]) : -1;
    if (low < 0) return result::fail("bad percent-escape in the path");
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

Query::Query(std::string_view target) {
  std::size_t mark = target.find('?');
  if (mark != target.npos) query_ = target.substr(mark + 1);
}

result::Result<std::optional<std::uint64_t>> Query::number(std::string_view name) const {
  std::optional<std::string_view> found;
  std::string_view rest = query_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      // The loop goes on, so "a=1&a=2" gives 2. A name without "=" counts as present but empty,
      // which fails below.
      found = eq == pair.npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  if (!found) return std::optional<std::uint64_t>();
  auto value = parseNumber(*found);
  if (!value) return result::fail(std::string(name) + ": not a whole number");
  return std::optional<std::uint64_t>(*value);
}

result::Result<std::size_t> Query::limit(std::size_t fallback) const {
  auto value = number("limit");
  if (!value) return result::fail(value.error());
  if (!*value) return fallback;
  if (**value == 0) return result::fail("limit: must be at least 1");
  // Clamped, not refused: 5000 becomes 1000. The fallback above is returned unclamped.
  return static_cast<std::size_t>(std::min<std::uint64_t>(**value, kMaxLimit));
}

}  // namespace api
