// Checking before the robot moves: POST /api/validate and GET /api/blockTypes, both answered by
// the interpreter itself through the launcher (sollet/launcher_modes.hpp).
//
//   POST /api/validate     body: a task document   200 {"valid":...,"problems":[...]}
//   GET /api/blockTypes                            200 the block catalogue
#pragma once

#include "api/api.hpp"
#include "my_server/router.hpp"

namespace api {

/// 503 with Retry-After: every turn to run a check is taken (sollet::ModeTurn).
my_server::Response checksBusy();

/// Answers POST /api/validate: the check's report, whether the document is valid or not.
my_server::Response validate(const my_server::Request& request);

/// Answers GET /api/blockTypes.
my_server::Response blockTypes(const Sources& sources);

}  // namespace api
