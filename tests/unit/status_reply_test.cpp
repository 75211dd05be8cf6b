/*
 * Checks how a robot controller's reply becomes the robot's state, and how reply frames are cut
 * from the bytes received. The first half feeds reply texts through robot::replyObject,
 * robot::stateOfReply and robot::toJsonValue, and compares the resulting JSON whole or one member
 * at a time. The second half builds frames with robot::frame::requestHeader and gives them to
 * robot::frame::scanReply, which finds a frame, asks for more bytes or reports a bad one.
 */
#include "robot/status_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "robot/robot_state.hpp"
#include "robot/status_client.hpp"

namespace {

using nlohmann::json;

/// The state's JSON (as GET /api/robot gives it) of a reply's text, read as the watcher reads it.
json stateJson(const std::string& reply) {
  // A refused text fails the test here but does not stop it: an empty object takes its place, so
  // the caller still gets a state to compare.
  auto object = robot::replyObject(reply);
  EXPECT_TRUE(object) << object.error();
  return robot::toJsonValue(robot::stateOfReply(object.valueOr(json::object())));
}

TEST(StatusReply, ReadsEveryMemberOfAWholeReply) {
  json state = stateJson(R"({
    "x": 1.5, "y": -2, "angle": 3.1, "current_map": "hall",
    "vx": 0.5, "vy": 0, "w": -0.25,
    "battery_level": 0.57, "charging": true,
    "current_station": "LM2", "last_station": "LM1",
    "navigation": {"taskStatus": 2, "targetId": "LM3"},
    "emergency": false, "blocked": true,
    "errors": [{"code": 52100, "message": "laser", "level": "warning"}],
    "DI": [], "ret_code": 0})");
  // The battery's 0.57 becomes 57 percent and taskStatus 2 becomes "running"; DI and ret_code
  // leave no trace. The reply alone does not make the robot reachable or give the state a time,
  // hence false and null. The JSON library compares numbers by value, so an integer and a float of
  // the same value are equal.
  EXPECT_EQ(state, json::parse(R"({
    "reachable": false, "reason": null, "updatedAt": null,
    "pose": {"x": 1.5, "y": -2.0, "theta": 3.1, "mapId": "hall"},
    "velocity": {"vx": 0.5, "vy": 0.0, "omega": -0.25},
    "battery": {"charge": 57.0, "charging": true},
    "station": {"current": "LM2", "last": "LM1"},
    "navigation": {"state": "running", "target": "LM3"},
    "emergencyStop": false, "blocked": true,
    "errors": [{"code": 52100, "message": "laser", "level": "warning"}]})"));
}

TEST(StatusReply, EveryMemberIsNullInAnEmptyReply) {
  json state = stateJson("{}");
  for (const char* pointer :
       {"/pose/x", "/pose/y", "/pose/theta", "/pose/mapId", "/velocity/vx", "/velocity/vy",
        "/velocity/omega", "/battery/charge", "/battery/charging", "/station/current",
        "/station/last", "/navigation/state", "/navigation/target", "/emergencyStop", "/blocked",
        "/errors"}) {
    // at throws for a path that does not exist, so a member has to be present with the value null;
    // leaving it out would fail.
    EXPECT_TRUE(state.at(json::json_pointer(pointer)).is_null()) << pointer;
  }
}

/// One member of a reply, and what a member of the state becomes of it.
struct Case {
  const char* reply;
  const char* pointer;
  // JSON text as well, so an expected string carries its own quotes.
  const char* expected;
};

class StatusReplyMember : public testing::TestWithParam<Case> {};

TEST_P(StatusReplyMember, BecomesItsStateMember) {
  const Case& c = GetParam();
  EXPECT_EQ(stateJson(c.reply).at(json::json_pointer(c.pointer)), json::parse(c.expected))
      << c.reply;
}

// A member of the wrong type or range becomes null and leaves the others as they are. That holds
// even for NaN and Infinity, which are not JSON: with y infinite, x is still 2, and the same words
// inside a string stay untouched. A battery level of 1.01 gives null and is not cut to 100. The
// largest unsigned 64-bit number passes as a speed, rounded to a double, but not as an error code.
// The error 7 is no object, yet keeps its place as an entry of three nulls.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusReplyMember,
    testing::Values(
        // Numbers: a text, a bool or a structure is no number.
        Case{R"({"x": "1.5"})", "/pose/x", "null"}, Case{R"({"x": true})", "/pose/x", "null"},
        Case{R"({"y": [1]})", "/pose/y", "null"}, Case{R"({"angle": {}})", "/pose/theta", "null"},
        Case{R"({"x": 7})", "/pose/x", "7"}, Case{R"({"x": 1e400})", "/pose/x", "null"},
        Case{R"({"x": -1e400})", "/pose/x", "null"}, Case{R"({"x": NaN})", "/pose/x", "null"},
        Case{R"({"y": Infinity, "x": 2})", "/pose/x", "2"},
        Case{R"({"y": -Infinity, "current_map": "NaN -1e400"})", "/pose/mapId", R"("NaN -1e400")"},
        Case{"\xEF\xBB\xBF{\"vx\": 0.25}", "/velocity/vx", "0.25"},
        Case{R"({"w": 18446744073709551615})", "/velocity/omega", "1.8446744073709552e19"},
        Case{R"({"current_map": 3})", "/pose/mapId", "null"},
        // The battery: 0..1 in percent, anything else none.
        Case{R"({"battery_level": 0})", "/battery/charge", "0"},
        Case{R"({"battery_level": 1})", "/battery/charge", "100"},
        Case{R"({"battery_level": 0.999})", "/battery/charge", "99.9"},
        Case{R"({"battery_level": 1.01})", "/battery/charge", "null"},
        Case{R"({"battery_level": -0.01})", "/battery/charge", "null"},
        Case{R"({"battery_level": 57})", "/battery/charge", "null"},
        Case{R"({"charging": 1})", "/battery/charging", "null"},
        Case{R"({"charging": false})", "/battery/charging", "false"},
        // Stations: "" is none.
        Case{R"({"current_station": ""})", "/station/current", "null"},
        Case{R"({"last_station": ["LM1"]})", "/station/last", "null"},
        // The navigation: taskStatus compared by value; other values none.
        Case{R"({"navigation": {"taskStatus": 0}})", "/navigation/state", R"("none")"},
        Case{R"({"navigation": {"taskStatus": 3}})", "/navigation/state", R"("suspended")"},
        Case{R"({"navigation": {"taskStatus": 4}})", "/navigation/state", R"("completed")"},
        Case{R"({"navigation": {"taskStatus": 5}})", "/navigation/state", R"("failed")"},
        Case{R"({"navigation": {"taskStatus": 6.0}})", "/navigation/state", R"("canceled")"},
        Case{R"({"navigation": {"taskStatus": 1}})", "/navigation/state", "null"},
        Case{R"({"navigation": {"taskStatus": 2.5}})", "/navigation/state", "null"},
        Case{R"({"navigation": {"taskStatus": "2"}})", "/navigation/state", "null"},
        Case{R"({"navigation": 2})", "/navigation/state", "null"},
        Case{R"({"navigation": {"targetId": ""}})", "/navigation/target", "null"},
        Case{R"({"taskStatus": 2})", "/navigation/state", "null"},
        // Safety.
        Case{R"({"emergency": "true"})", "/emergencyStop", "null"},
        Case{R"({"emergency": true})", "/emergencyStop", "true"},
        Case{R"({"blocked": 0})", "/blocked", "null"},
        // Errors: an array of objects, each member checked on its own.
        Case{R"({"errors": []})", "/errors", "[]"}, Case{R"({"errors": {}})", "/errors", "null"},
        Case{R"({"errors": [7, {"code": 1.5, "message": 2, "level": "info"},
                            {"code": -3, "message": "m", "level": "fatal"}]})",
             "/errors", R"([{"code": null, "message": null, "level": null},
                            {"code": null, "message": null, "level": null},
                            {"code": -3, "message": "m", "level": "fatal"}])"},
        Case{R"({"errors": [{"code": 18446744073709551615, "level": "error"}]})", "/errors",
             R"([{"code": null, "message": null, "level": "error"}])"}));

// Valid JSON can be refused too, with the same opening words: "[1]" is no object, and the last
// text nests 2000 arrays. "{} {}" shows that nothing may follow the object.
TEST(StatusReply, ARepliedTextThatIsNoObjectIsNoReply) {
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const std::string& text :
       {std::string(""), std::string("[1]"), std::string("{\"x\": 1"), std::string("{} {}"),
        std::string("hello"), R"({"x": 1, "navigation": )" + deep + "}"}) {
    auto object = robot::replyObject(text);
    ASSERT_FALSE(object) << text;
    EXPECT_TRUE(object.error().starts_with("reply is not JSON: ")) << object.error();
    // The reason stays short even for the nested reply, which is over 4000 bytes long.
    EXPECT_LE(object.error().size(), robot::kMaxReasonBytes + 3) << object.error();
  }
}

/// A reply frame of the controller: header, then body.
std::string replyFrame(const std::string& body, std::uint16_t skip = 0) {
  // A reply is built from a request's header, with the body's length as its third argument. The
  // skip count then goes in by hand, high byte first; it tells how many bytes at the start of the
  // body are not part of the text.
  std::string frame =
      robot::frame::requestHeader(11100, 1, static_cast<std::uint32_t>(body.size()));
  frame[robot::frame::kSkipAt] = static_cast<char>(skip >> 8);
  frame[robot::frame::kSkipAt + 1] = static_cast<char>(skip & 0xFF);
  return frame + body;
}

TEST(ControllerFrame, RequestHeaderIsBigEndian) {
  // The first argument, 1100, is 0x044C and stands in bytes 8 and 9, the second in bytes 2 and 3,
  // the third in the four bytes from 4 on. The explicit 16 is needed because the bytes contain
  // zeros, at which a plain C string would end.
  EXPECT_EQ(robot::frame::requestHeader(1100, 0x0102, 0x030405),
            std::string("\x5A\x02\x01\x02\x00\x03\x04\x05\x04\x4C\x00\x00\x04\x05\x00\x02", 16));
}

TEST(ControllerFrame, ScansAReplyFromItsBytes) {
  using Kind = robot::frame::Scan::Kind;
  struct ScanCase {
    std::string bytes;
    Kind kind;
    std::string text;
  };
  std::string whole = replyFrame(R"({"x":1})");
  // The stray 5A right before a frame is a false start, so the scan has to try again at the very
  // next byte. Skipping 2 of 4 body bytes leaves "{}". A header one byte short and a body one byte
  // short both ask for more, as does text without any frame. The 11-byte reply is cut after its
  // 16-byte header and is still bad: its length is judged before the body arrives.
  for (const ScanCase& c : std::initializer_list<ScanCase>{
           {whole, Kind::kFrame, R"({"x":1})"},
           {"garbage\x5A" + whole + "trailing", Kind::kFrame, R"({"x":1})"},
           {replyFrame("\xFF\xFF{}", 2), Kind::kFrame, "{}"},
           {whole.substr(0, 15), Kind::kMore, ""},
           {whole.substr(0, whole.size() - 1), Kind::kMore, ""},
           {"no frame at all", Kind::kMore, ""},
           {replyFrame("{}", 3), Kind::kBad, "reply's skip count 3 is beyond its 2-byte body"},
           {replyFrame(std::string(11, ' ')).substr(0, 16), Kind::kBad,
            "reply of 11 bytes is longer than the 10 read"},
       }) {
    // The 10 is the longest body accepted; the 7 bytes of the whole reply fit.
    auto scan = robot::frame::scanReply(c.bytes, 10);
    EXPECT_EQ(scan.kind, c.kind) << c.bytes;
    EXPECT_EQ(scan.text, c.text) << c.bytes;
  }
}

}  // namespace
