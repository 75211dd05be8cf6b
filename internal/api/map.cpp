/*
 * Reads, stores and returns the robot's map. A body put by a client is parsed as a stream of
 * events by MapReader, which tracks the open containers on a stack, fills the map as members
 * arrive and checks each station or path when its object closes. What depends on the whole map
 * waits for finish, since members may come in any order. The three routes reply with the map read
 * back from the history, and mapValue gives the same form to other callers, such as dry runs.
 */
#include "api/map.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/library.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;
namespace http = my_server::http;
using nlohmann::json;

/// SAX handler that reads a map body into a RobotMap as it goes, so that what it keeps stays
/// within the map's bounds however large the body, and stops at the first fault with where it is.
/// Members it does not know are checked for syntax only.
class MapReader {
 public:
  // Null is kept apart from other scalars because theta and paths accept it.
  bool null() { return scalar(Scalar{Scalar::kNull, 0, {}}); }
  bool boolean(bool) { return scalar(Scalar{Scalar::kOther, 0, {}}); }
  // Integers become doubles like other numbers, so beyond 2^53 they are rounded: 9007199254740993
  // is kept as 9007199254740992.
  bool number_integer(json::number_integer_t n) { return number(static_cast<double>(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return number(static_cast<double>(n)); }
  bool number_float(json::number_float_t x, const std::string&) { return number(x); }
  bool string(std::string& s) { return scalar(Scalar{Scalar::kText, 0, std::move(s)}); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // One string is enough, without a stack. After a nested container closes the key is stale, but
  // JSON puts a new key before each member's value, and the array frames do not read it.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return fail("the map is not JSON: " + std::string(what));
  }

  /// The map read, once the whole body was; checks what only the whole map shows.
  result::Result<history::RobotMap> finish(bool parsed) {
    // Path ends are checked here because "paths" may come before "stations" in the body. The map
    // is moved out at the end, so finish may be called once per reader.
    if (!parsed) return result::fail(error_.empty() ? "the map is not JSON" : error_);
    for (std::size_t i = 0; i < map_.paths.size(); ++i) {
      const history::MapPath& path = map_.paths[i];
      for (auto [end, name] : {std::pair{"from", &path.from}, std::pair{"to", &path.to}}) {
        if (!names_.count(*name)) {
          return result::fail("paths[" + std::to_string(i) + "]." + end +
                              ": names no station of the map");
        }
      }
    }
    map_.set = true;
    return std::move(map_);
  }

 private:
  /// What a container being read is.
  enum class Frame { kTop, kStations, kStation, kPaths, kPath, kIgnored };

  // The number and the text hold a value only for kNumber and kText; kOther stands for booleans,
  // which no known member accepts.
  struct Scalar {
    enum Type { kNull, kNumber, kText, kOther } type = kNull;
    double number = 0;
    std::string text;
  };

  // Returning false makes the parser stop. The first message is kept, since it names the place
  // where the fault was found.
  bool fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
  }

  // Names the station added last, so it may be called only after open has added one. An element
  // refused before it is added is named by size() instead: with two stations read, a bad third one
  // is stations[2].
  std::string stationAt() const {
    return "stations[" + std::to_string(map_.stations.size() - 1) + "]";
  }
  std::string pathAt() const { return "paths[" + std::to_string(map_.paths.size() - 1) + "]"; }

  bool number(double x) { return scalar(Scalar{Scalar::kNumber, x, {}}); }

  bool scalar(Scalar v) {
    // No frame is open, so the whole body is a single scalar.
    if (frames_.empty()) return fail("the map is not a JSON object");
    switch (frames_.back()) {
      case Frame::kIgnored:
        return true;
      case Frame::kTop:
        if (key_ == "mapId") {
          if (v.type != Scalar::kText) return fail("mapId: not a text");
          // The limit counts bytes, not characters; an empty text passes.
          if (v.text.size() > kMaxMapIdBytes) {
            return fail("mapId: longer than " + std::to_string(kMaxMapIdBytes) + " bytes");
          }
          map_.mapId = std::move(v.text);
        } else if (key_ == "stations") {
          // Null is refused for stations, which are required, but accepted for paths, where it
          // adds none.
          return fail("stations: not an array");
        } else if (key_ == "paths" && v.type != Scalar::kNull) {
          return fail("paths: not an array");
        }
        return true;
      case Frame::kStations:
        return fail("stations[" + std::to_string(map_.stations.size()) + "]: not an object");
      case Frame::kPaths:
        return fail("paths[" + std::to_string(map_.paths.size()) + "]: not an object");
      case Frame::kStation:
        return stationMember(std::move(v));
      case Frame::kPath:
        return pathMember(std::move(v));
    }
    return true;
  }

  // Works on the station that open added last. Unknown members pass, and a repeated member
  // overwrites the earlier value.
  bool stationMember(Scalar v) {
    history::MapStation& station = map_.stations.back();
    if (key_ == "name") {
      if (v.type != Scalar::kText) return fail(stationAt() + ".name: not a text");
      station.name = std::move(v.text);
      hasName_ = true;
    } else if (key_ == "x" || key_ == "y") {
      if (v.type != Scalar::kNumber || !std::isfinite(v.number)) {
        return fail(stationAt() + "." + key_ + ": not a finite number");
      }
      (key_ == "x" ? station.x : station.y) = v.number;
      (key_ == "x" ? hasX_ : hasY_) = true;
    } else if (key_ == "theta") {
      // An explicit null means no heading, the same as leaving theta out; it also clears one given
      // earlier in the same object.
      if (v.type == Scalar::kNull) {
        station.theta.reset();
      } else if (v.type != Scalar::kNumber || !std::isfinite(v.number)) {
        return fail(stationAt() + ".theta: not a finite number");
      } else {
        station.theta = v.number;
      }
    }
    return true;
  }

  // The names are only stored here, as the stations they refer to may not have been read yet.
  bool pathMember(Scalar v) {
    history::MapPath& path = map_.paths.back();
    if (key_ == "from" || key_ == "to") {
      if (v.type != Scalar::kText) return fail(pathAt() + "." + key_ + ": not a text");
      (key_ == "from" ? path.from : path.to) = std::move(v.text);
      (key_ == "from" ? hasFrom_ : hasTo_) = true;
    }
    return true;
  }

  /// The frame a container opened where the reader is begins, or a failure.
  bool open(bool object) {
    // The stack's size is the current depth. Ignored containers are pushed too, so the limit also
    // bounds the stack for members that are otherwise skipped.
    if (frames_.size() >= static_cast<std::size_t>(jsontext::kMaxDepth)) {
      return fail("nested deeper than " + std::to_string(jsontext::kMaxDepth) + " levels");
    }
    if (frames_.empty()) {
      if (!object) return fail("the map is not a JSON object");
      frames_.push_back(Frame::kTop);
      return true;
    }
    // The default covers containers under unknown members. Once one is ignored, whatever opens
    // inside it is ignored as well, so a "name" deep in there is never taken for a station's.
    Frame next = Frame::kIgnored;
    switch (frames_.back()) {
      case Frame::kIgnored:
        break;
      case Frame::kTop:
        if (key_ == "mapId") return fail("mapId: not a text");
        if (key_ == "stations" || key_ == "paths") {
          if (object) return fail(key_ + ": not an array");
          next = key_ == "stations" ? Frame::kStations : Frame::kPaths;
          // Set when the array opens, so an empty list of stations counts as present.
          hasStations_ = hasStations_ || next == Frame::kStations;
        }
        break;
      case Frame::kStations:
        if (!object) {
          return fail("stations[" + std::to_string(map_.stations.size()) + "]: not an object");
        }
        // Compared before adding, so the list never grows past the limit, whatever the body holds.
        if (map_.stations.size() == history::kMaxMapStations) {
          return fail("stations: more than " + std::to_string(history::kMaxMapStations));
        }
        map_.stations.emplace_back();
        // The flags are shared by successive stations and must start false for each, or a missing
        // member would be hidden by the previous station's. One set suffices because a station
        // cannot contain another.
        hasName_ = hasX_ = hasY_ = false;
        next = Frame::kStation;
        break;
      case Frame::kPaths:
        if (!object) {
          return fail("paths[" + std::to_string(map_.paths.size()) + "]: not an object");
        }
        if (map_.paths.size() == history::kMaxMapPaths) {
          return fail("paths: more than " + std::to_string(history::kMaxMapPaths));
        }
        map_.paths.emplace_back();
        hasFrom_ = hasTo_ = false;
        next = Frame::kPath;
        break;
      case Frame::kStation:
        // A container in place of a known member gets the same message as a scalar of the wrong
        // type; one under an unknown member is ignored.
        if (key_ == "name") return fail(stationAt() + ".name: not a text");
        if (key_ == "x" || key_ == "y" || key_ == "theta") {
          return fail(stationAt() + "." + key_ + ": not a finite number");
        }
        break;
      case Frame::kPath:
        if (key_ == "from" || key_ == "to") return fail(pathAt() + "." + key_ + ": not a text");
        break;
    }
    frames_.push_back(next);
    return true;
  }

  bool close() {
    // The parser reports an end only for a container it reported as opened, so the stack is not
    // empty here.
    Frame closed = frames_.back();
    frames_.pop_back();
    if (closed == Frame::kStation) return stationDone();
    if (closed == Frame::kPath) {
      if (!hasFrom_) return fail(pathAt() + ".from: missing");
      if (!hasTo_) return fail(pathAt() + ".to: missing");
    }
    // Required members are tested when the outer object closes, which leaves their order in the
    // body free.
    if (closed == Frame::kTop) {
      if (!map_.mapId) return fail("mapId: missing");
      if (!hasStations_) return fail("stations: missing");
    }
    return true;
  }

  // Runs once the station is complete, so the name judged is the final one, even if the member was
  // repeated.
  bool stationDone() {
    const history::MapStation& station = map_.stations.back();
    if (!hasName_) return fail(stationAt() + ".name: missing");
    if (!checkLibraryName(station.name)) {
      return fail(stationAt() + ".name: not a valid name (" + libraryNamePattern() + ")");
    }
    if (!hasX_) return fail(stationAt() + ".x: missing");
    if (!hasY_) return fail(stationAt() + ".y: missing");
    // emplace leaves an existing entry alone, so on a duplicate it still points at the first
    // holder, as in "stations[3].name: dock is also the name of stations[1]".
    auto [at, added] = names_.emplace(station.name, map_.stations.size() - 1);
    if (!added) {
      return fail(stationAt() + ".name: " + station.name + " is also the name of stations[" +
                  std::to_string(at->second) + "]");
    }
    return true;
  }

  history::RobotMap map_;
  // The containers now open, outermost first; the last one decides what a value or a new container
  // means.
  std::vector<Frame> frames_;
  std::string key_;
  /// Station names, and where each came.
  std::unordered_map<std::string, std::size_t> names_;
  bool hasStations_ = false;
  /// Which members the station or path being read had.
  bool hasName_ = false, hasX_ = false, hasY_ = false, hasFrom_ = false, hasTo_ = false;
  std::string error_;
};

Response failed(const std::string& why) {
  return errorReply(http::status::internal_server_error, why);
}

/// The committed map as GET gives it.
Response mapReply(const Sources& sources) {
  auto map = sources.history->map();
  if (!map) return failed(map.error());
  return jsonReply(mapJson(*map));
}

}  // namespace

result::Result<history::RobotMap> parseMap(std::string_view body) {
  MapReader reader;
  // The parser is strict by default, so text after the closing brace is an error too.
  bool parsed = json::sax_parse(body.begin(), body.end(), &reader);
  return reader.finish(parsed);
}

// Members without a value are written as null rather than left out, so a reader finds the same
// keys in each map and station.
json mapValue(const history::RobotMap& map) {
  json stations = json::array();
  for (const auto& s : map.stations) {
    stations.push_back({{"name", s.name},
                        {"x", s.x},
                        {"y", s.y},
                        {"theta", s.theta ? json(*s.theta) : json()},
                        {"learned", s.learned}});
  }
  json paths = json::array();
  for (const auto& p : map.paths) paths.push_back({{"from", p.from}, {"to", p.to}});
  return {{"mapId", map.mapId ? json(*map.mapId) : json()},
          {"set", map.set},
          {"stations", std::move(stations)},
          {"paths", std::move(paths)}};
}

std::string mapJson(const history::RobotMap& map) { return jsontext::toJson(mapValue(map)); }

Response getMap(const Sources& sources) {
  // Stations learned up to now are on their way to the disk.
  commitRecorded(*sources.history);
  return mapReply(sources);
}

Response putMap(const Sources& sources, const my_server::Request& request) {
  auto map = parseMap(request.message.body());
  if (!map) return errorReply(http::status::bad_request, map.error());
  // The body has been fully checked before this write, so a refused map leaves the stored one
  // untouched.
  if (auto put = sources.history->putMap(*map); !put) return failed(put.error());
  return mapReply(sources);
}

Response deleteMap(const Sources& sources) {
  if (auto cleared = sources.history->clearMap(); !cleared) return failed(cleared.error());
  return mapReply(sources);
}

}  // namespace api
