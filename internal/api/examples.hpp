// The example task files the package installs, for a client to open: GET /api/examples lists the
// *.json files of the examples directory (dorvane --examples-dir), GET /api/examples/{name} gives
// one's text. A name is looked up in that listing, never joined to the directory as it comes.
#pragma once

#include <string_view>

#include "api/api.hpp"
#include "my_server/server.hpp"

namespace api {

my_server::Response listExamples(const Sources& sources);
my_server::Response getExample(const Sources& sources, std::string_view name);

}  // namespace api
