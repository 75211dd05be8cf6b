// A task's trail: where the robot drove while the task ran (history::History::trail).
//
//   GET /api/tasks/{id}/trail   {"points":[{"time","x","y","theta"}]} in time order; 404 for an
//                               unknown task, no points for a task without a trail
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "history/trail_store.hpp"
#include "my_server/router.hpp"

namespace api {

/// The JSON of GET /api/tasks/{id}/trail.
std::string trailJson(const std::vector<history::TrailPoint>& points);

my_server::Response taskTrail(const Sources& sources, std::string_view idText);

}  // namespace api
