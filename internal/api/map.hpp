// The robot's map: the stations and paths a client put, or those learned from the robot while
// none was put, kept in the history's database (history::History::putMap).
//
//   GET /api/map       {"mapId","set","stations":[{"name","x","y","theta","learned"}],
//                      "paths":[{"from","to"}]}; set: whether a client put it
//   PUT /api/map       body {"mapId","stations":[{"name","x","y","theta"?}],"paths"?:[...]}:
//                      replaces the whole map, 200 with it as GET gives it; 400 saying what is
//                      wrong and where ("stations[3].x: not a finite number")
//   DELETE /api/map    deletes it: stations are learned again
//
// Station names follow the library's rule (checkLibraryName); metres and radians, finite; at most
// history::kMaxMapStations stations and history::kMaxMapPaths paths, each between stations of
// the map.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/api.hpp"
#include "history/map_store.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"

namespace api {

/// The longest mapId a map may have, in bytes.
inline constexpr std::size_t kMaxMapIdBytes = 256;

/// The map that body describes, validated; or what is wrong, and where.
result::Result<history::RobotMap> parseMap(std::string_view body);

/// The object of GET /api/map, and its text.
nlohmann::json mapValue(const history::RobotMap& map);
std::string mapJson(const history::RobotMap& map);

my_server::Response getMap(const Sources& sources);
my_server::Response putMap(const Sources& sources, const my_server::Request& request);
my_server::Response deleteMap(const Sources& sources);

}  // namespace api
