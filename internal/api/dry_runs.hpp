// Dry runs of a task (dryrun/dry_run.hpp), asked for by any client of the API:
//
//   POST /api/dry-runs      body as POST /api/tasks (document, filename or library with version;
//                           args; name) and optionally start, battery, until (robot seconds) and
//                           failStation; 201 with the answer, refused as POST /api/tasks refuses
//                           (400, 404, 413, 422), 503 with Retry-After when no check turn is free
//   GET /api/dry-runs       the answers kept, newest first
//   GET /api/dry-runs/{id}  one of them, or 404
#pragma once

#include <string>

#include "api/api.hpp"
#include "my_server/router.hpp"

namespace api {

my_server::Response postDryRun(const Sources& sources, const my_server::Request& request);
my_server::Response listDryRuns(const Sources& sources);
my_server::Response getDryRun(const Sources& sources, const std::string& id);

}  // namespace api
