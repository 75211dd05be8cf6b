// A client's PUT /api/map body is read member by member as it is parsed. Any bytes must be taken
// without harm: refused with a text, or read into a map within its bounds (names unique and as the
// library's rule has them, finite coordinates, paths between its stations) that the JSON of
// GET /api/map describes again, read back to the same map.
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "api/library.hpp"
#include "api/map.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto map = api::parseMap(body);
  if (!map) {
    FUZZ_CHECK(!map.error().empty());
    return 0;
  }
  FUZZ_CHECK(map->set && map->mapId && map->mapId->size() <= api::kMaxMapIdBytes);
  FUZZ_CHECK(map->stations.size() <= history::kMaxMapStations);
  FUZZ_CHECK(map->paths.size() <= history::kMaxMapPaths);
  std::set<std::string, std::less<>> names;
  for (const auto& station : map->stations) {
    FUZZ_CHECK(api::checkLibraryName(station.name).ok());
    FUZZ_CHECK(names.insert(station.name).second);
    FUZZ_CHECK(std::isfinite(station.x) && std::isfinite(station.y));
    FUZZ_CHECK(!station.theta || std::isfinite(*station.theta));
    FUZZ_CHECK(!station.learned);
  }
  for (const auto& path : map->paths) {
    FUZZ_CHECK(names.count(path.from) && names.count(path.to));
  }
  auto again = api::parseMap(api::mapJson(*map));
  FUZZ_CHECK(again && *again == *map);
  return 0;
}
