// The body of /runTask comes from any client. Any bytes must decode without harm, and whatever
// the decoder accepts must make a run configuration that is valid JSON, safe in HTML and valid
// UTF-8, with args an object or null: the interpreter refuses anything else at load.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "jsontext/utf8.hpp"
#include "my_server/run.hpp"
#include "sollet/runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = my_server::decodeRunRequest(body);
  if (!decoded) return 0;
  const my_server::RunRequest& request = *decoded;

  FUZZ_CHECK(request.Args.is_object() || request.Args.is_null());
  FUZZ_CHECK(jsontext::isValidUtf8(request.FileName));
  std::string rc = sollet::runConfiguration(request.Args);
  FUZZ_CHECK(jsontext::isValidUtf8(rc));
  FUZZ_CHECK(rc.find_first_of("<>&") == std::string::npos);
  auto parsed = nlohmann::json::parse(rc, nullptr, false);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 1 && parsed.contains("args"));
  FUZZ_CHECK(parsed["args"].is_object() || parsed["args"].is_null());
  FUZZ_CHECK(parsed["args"].size() == request.Args.size());
  return 0;
}
