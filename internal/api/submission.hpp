// POST /api/tasks: starting a task, checked first, and learning its id.
//
// Body: {"document": {...}}, {"filename": "..."} or {"library": "NAME"} with an optional
// "version" (a library entry, library.hpp: its latest version by default), and optionally "args"
// (an object), "label" (as /runTaskJson takes it; not with a filename), "name" (the display name
// the record keeps: 1 to 200 characters, no control characters; a run by name without one shows
// the entry's name) and "validate" (default true). The task starts under exactly the rules of
// /runTask; a document, or the entry's text as it was saved, is stored as /runTaskJson stores it.
// Replies: 201 with the task's record and Location: /api/tasks/{id}; 422 with the check's report
// when the task is invalid; 409 when another task runs; 404 for an unknown library entry or
// version; 400 for a malformed body or a missing file.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {

/// What the body of POST /api/tasks asks for.
struct Submission {
  std::optional<nlohmann::json> document;
  std::optional<std::string> filename;
  /// A library entry's name, and the version asked for (else the latest).
  std::optional<std::string> library;
  std::optional<std::uint64_t> version;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> label;
  std::optional<std::string> name;
  bool validate = true;
};

/// The submission a body asks for, its members checked; other members are ignored. Fails saying
/// what is wrong.
result::Result<Submission> decodeSubmission(std::string_view body);

/// 422 with the report of check, or nothing when the task is valid; 503 when no check turn came.
std::optional<my_server::Response> refuseInvalid(
    const std::function<result::Result<sollet::CheckReport>()>& check);

my_server::Response submitTask(const Sources& sources, const my_server::Request& request);

}  // namespace api
