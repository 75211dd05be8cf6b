// The service's status reader decodes every line a task writes on its standard output. Any bytes
// must decode without harm, and the decoder must agree with the JSON library: a line is accepted
// only when it is one JSON object, and an object is refused only for a member of the wrong type.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/utf8.hpp"
#include "sollet/runner.hpp"

namespace {

/// The member of object that the decoder takes for name, or null; nullptr when two keys that
/// differ only in letter case compete for it (then document order decides, which the library's
/// object does not keep).
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view name,
                                     bool& ambiguous) {
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!jsontext::keyMatches(key, name)) continue;
    if (found) ambiguous = true;
    found = &value;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const sollet::TaskInfo before{"0.1", 1, "earlier"};
  auto decoded = sollet::decodeStatusLine(line, before);
  const std::string& error = decoded.error();

  auto document = nlohmann::ordered_json::parse(jsontext::toValidUtf8(line), nullptr, false);
  bool object = !document.is_discarded() && document.is_object();
  if (!object) {
    FUZZ_CHECK(!decoded);
    return 0;
  }
  if (!decoded) {
    FUZZ_CHECK(error.find(": not ") != std::string::npos);
    return 0;
  }
  const sollet::TaskInfo& info = *decoded;
  // Accepted: each text field holds its member's text, or its earlier value when the member is
  // absent or null.
  bool ambiguous = false;
  auto text = [&](std::string_view name, const std::string& earlier) {
    const auto* value = member(document, name, ambiguous);
    return value && value->is_string() ? value->get<std::string>() : earlier;
  };
  std::string navigation = text("blockNavigation", before.BlockNavigation);
  std::string log = text("log", before.Log);
  const auto* status = member(document, "status", ambiguous);
  if (ambiguous) return 0;
  FUZZ_CHECK(info.BlockNavigation == navigation);
  FUZZ_CHECK(info.Log == log);
  FUZZ_CHECK(!status || status->is_null() ? info.Status == before.Status
                                          : *status == nlohmann::ordered_json(info.Status));
  return 0;
}
