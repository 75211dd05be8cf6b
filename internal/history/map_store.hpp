// The robot's map, kept in the history's database beside the library: the stations and paths a
// client put, or, while none was put, the stations the robot reported standing at (learned).
//
// A put replaces the whole map in one transaction on a connection of its own, committed before
// it returns (as the library's saves are); learned stations come through the history's writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/connection.hpp"
#include "result/result.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace history {

/// The most stations and paths a map holds; learning stops at kMaxMapStations too.
inline constexpr std::size_t kMaxMapStations = 10'000;
inline constexpr std::size_t kMaxMapPaths = 50'000;

struct MapStation {
  std::string name;
  /// Metres and radians, finite.
  double x = 0, y = 0;
  std::optional<double> theta;
  /// Whether it was learned from the robot's reports rather than put.
  bool learned = false;
  bool operator==(const MapStation&) const = default;
};

struct MapPath {
  std::string from, to;
  bool operator==(const MapPath&) const = default;
};

struct RobotMap {
  std::optional<std::string> mapId;
  /// Whether a client put it: then nothing is learned.
  bool set = false;
  /// In the order they were put or first learned.
  std::vector<MapStation> stations;
  std::vector<MapPath> paths;
  bool operator==(const RobotMap&) const = default;
};

/// A station the robot reported standing at, with its pose: added to the map, or moved there,
/// unless a map was put (or kMaxMapStations are known).
struct LearnedStation {
  std::string name;
  double x = 0, y = 0;
  std::optional<double> theta;
  /// The map the robot reported itself on, when it did.
  std::optional<std::string> mapId;
  bool operator==(const LearnedStation&) const = default;
};

/// The map's write connection for clients' puts and deletes; one at a time.
class MapStore {
 public:
  explicit MapStore(std::filesystem::path file);
  ~MapStore();

  /// Replaces the map by map (set, its stations not learned), committed before it returns, or
  /// fails with the map as it was. map is valid: names unique, paths between its stations.
  result::Result<void> put(const RobotMap& map);
  /// Deletes the map, put or learned: learning starts again.
  result::Result<void> clear();
  /// Closes the connection: the file was replaced. The next write opens the new one.
  void reset();

 private:
  LazyConnection connection_;
};

// The SQLite layer's part (throws SQLite::Exception):

/// Learns station in the caller's transaction, unless a map was put.
void learnStation(SQLite::Database& db, const LearnedStation& station);
/// The map as the database holds it.
RobotMap readMap(SQLite::Database& db);
/// Whether a client put the map.
bool mapIsSet(SQLite::Database& db);

}  // namespace history
