/*
 * Lists the example task files of one directory and serves their text. Both routes scan the
 * directory afresh, so a file added or removed shows at the next request without a restart. A
 * lookup goes through the same scan, so what the listing leaves out cannot be fetched by name
 * either.
 */
#include "api/examples.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "jsontext/writer.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;

struct Example {
  std::string name;
  std::uintmax_t size = 0;
};

/// The regular *.json files directly in dir, no larger than a task document may be, sorted by
/// name; none when dir is missing or cannot be read.
std::vector<Example> examplesIn(const std::filesystem::path& dir) {
  std::vector<Example> found;
  std::error_code ec;
  // The error code is shared by the loop and the checks inside it. A file that fails a check is
  // skipped, and the increment then sets the code anew, so only a failure to open or advance the
  // directory ends the scan.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || !it->is_regular_file(ec)) continue;
    std::uintmax_t size = it->file_size(ec);
    if (ec || size > events::kMaxDocumentBytes) continue;
    found.push_back({name, size});
  }
  // Directory iteration has no defined order; sorting keeps the listing stable between requests.
  std::sort(found.begin(), found.end(),
            [](const Example& a, const Example& b) { return a.name < b.name; });
  return found;
}

}  // namespace

Response listExamples(const Sources& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& example : examplesIn(sources.examplesDir)) {
    list.push_back({{"name", example.name}, {"size", example.size}});
  }
  return jsonReply(jsontext::toJson(nlohmann::json{{"examples", std::move(list)}}));
}

Response getExample(const Sources& sources, std::string_view name) {
  auto examples = examplesIn(sources.examplesDir);
  auto found = std::find_if(examples.begin(), examples.end(),
                            [&](const Example& example) { return example.name == name; });
  if (found == examples.end()) {
    return errorReply(my_server::http::status::not_found, "no example " + std::string(name));
  }
  std::ifstream in(sources.examplesDir / found->name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Catches a file that was listed but could not be opened, for example one deleted in between.
  if (!in && !in.eof()) {
    return errorReply(my_server::http::status::internal_server_error,
                      "read example " + found->name + ": failed");
  }
  // The file's bytes go out unparsed and without the line feed jsonReply adds.
  Response response = my_server::reply(my_server::http::status::ok, std::move(text));
  response.set(my_server::http::field::content_type, "application/json");
  return response;
}

}  // namespace api
