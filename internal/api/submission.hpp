// POST /api/tasks: starting a task, checked first, and learning its id.
//
// Body: {"document": {...}} or {"filename": "..."}, and optionally "args" (an object), "label" (as
// /runTaskJson takes it) and "validate" (default true). The task starts under exactly the rules of
// /runTask; a document is stored as /runTaskJson stores it. Replies: 201 with the task's record and
// Location: /api/tasks/{id}; 422 with the check's report when the task is invalid; 409 when
// another task runs; 400 for a malformed body or a missing file.
#pragma once

#include "api/api.hpp"
#include "my_server/server.hpp"

namespace api {

my_server::Response submitTask(const Sources& sources, const my_server::Request& request);

}  // namespace api
