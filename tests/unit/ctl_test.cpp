// dorvanectl's pure pieces: --arg, URLs, block paths, the check's problems, the SSE reader, task
// statuses and the exit statuses they give, the robot's state as it is printed.
#include <gtest/gtest.h>

#include "ctl/format.hpp"
#include "ctl/options.hpp"
#include "ctl/robot_events.hpp"
#include "ctl/robot_format.hpp"
#include "ctl/sse.hpp"
#include "ctl/task_status.hpp"

namespace {

using nlohmann::json;

// One text for parseArg with either the pair it must yield or a part of the error it must report.
struct ArgCase {
  const char* text;
  const char* name;  // nullptr: the text is refused
  json value;
  // Read only when name is null: a fragment that the error text has to contain, so the rest of the
  // wording may change freely.
  const char* error;
};

class ArgTest : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgTest, ParsesNameAndJsonValue) {
  const auto& c = GetParam();
  auto arg = ctl::parseArg(c.text);
  if (c.name == nullptr) {
    // ASSERT leaves the test here if the text was accepted, so error() is read only from a failed
    // result.
    ASSERT_FALSE(arg);
    EXPECT_NE(arg.error().find(c.error), std::string::npos) << arg.error();
    return;
  }
  ASSERT_TRUE(arg) << arg.error();
  EXPECT_EQ(arg->first, c.name);
  EXPECT_EQ(arg->second, c.value);
}

// The part after = must be JSON by itself, so a string needs its own quotes: station="LM2" is
// accepted, station=LM2 is not. An empty value is refused as well, since no text is not a JSON
// value.
INSTANTIATE_TEST_SUITE_P(
    Args, ArgTest,
    testing::Values(ArgCase{"station=\"LM2\"", "station", "LM2", ""}, ArgCase{"n=3", "n", 3, ""},
                    ArgCase{"list=[1, {\"a\": null}]", "list", json::parse("[1,{\"a\":null}]"), ""},
                    // Only the first "=" separates: the value may hold more.
                    ArgCase{"expr=\"a=b\"", "expr", "a=b", ""},
                    ArgCase{"station=LM2", nullptr, {}, "not JSON"},
                    ArgCase{"station", nullptr, {}, "NAME=JSON"},
                    ArgCase{"=1", nullptr, {}, "name is empty"},
                    ArgCase{"n=", nullptr, {}, "not JSON"}));

// Of two values for one name neither wins: a=1 with a=2 fails the whole list and yields no object.
TEST(ArgsTest, CollectsAnObjectAndRefusesANameGivenTwice) {
  auto args = ctl::parseArgs({"a=1", "b=\"x\""});
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, json::parse(R"({"a":1,"b":"x"})"));
  auto twice = ctl::parseArgs({"a=1", "a=2"});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("given twice"), std::string::npos);
}

// One URL with the parts it must split into. For a refused URL, port and basePath are not looked
// at.
struct UrlCase {
  const char* url;
  const char* host;  // nullptr: refused
  const char* port;
  const char* basePath;
};

class UrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, ReadsHostPortAndPath) {
  const auto& c = GetParam();
  auto endpoint = ctl::parseUrl(c.url);
  if (c.host == nullptr) {
    ASSERT_FALSE(endpoint);
    // The error must quote the URL as it was given, so the user sees which text was refused.
    EXPECT_NE(endpoint.error().find(c.url), std::string::npos) << endpoint.error();
    return;
  }
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->host, c.host);
  EXPECT_EQ(endpoint->port, c.port);
  EXPECT_EQ(endpoint->basePath, c.basePath);
}

// A missing port becomes 80, a trailing slash is cut from the path, and the brackets around an
// IPv6 address are not part of the host. Only http is accepted, and the scheme may not be left
// out. Ports 0 and 99999 lie outside 1 to 65535, and 80x is refused rather than read as 80.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlTest,
    testing::Values(
        UrlCase{"http://localhost:56790", "localhost", "56790", ""},
        UrlCase{"http://robot/", "robot", "80", ""},
        UrlCase{"http://10.0.0.5:8080/robot1/", "10.0.0.5", "8080", "/robot1"},
        UrlCase{"http://[::1]:56790", "::1", "56790", ""},
        UrlCase{"https://robot", nullptr, "", ""}, UrlCase{"localhost:56790", nullptr, "", ""},
        UrlCase{"http://robot:0", nullptr, "", ""}, UrlCase{"http://robot:99999", nullptr, "", ""},
        UrlCase{"http://robot:80x", nullptr, "", ""}, UrlCase{"http://:80", nullptr, "", ""}));

// Names and the dotted ids are matched by position. In 0.7.3 the second and third names are null,
// so their ids 7 and 3 appear as #7 and #3. With no name list at all, each id is shown that way.
TEST(BlockPathTest, JoinsNamesAndShowsTheIdsOfUnknownSteps) {
  EXPECT_EQ(ctl::formatBlockPath(json::parse(R"(["root","loop","say"])"), "0.2.3"),
            "root \u203a loop \u203a say");
  EXPECT_EQ(ctl::formatBlockPath(json::parse(R"(["root",null,null])"), "0.7.3"),
            "root \u203a #7 \u203a #3");
  EXPECT_EQ(ctl::formatBlockPath(json(), "0.7"), "#0 \u203a #7");
  EXPECT_EQ(ctl::formatBlockPath(json::array(), ""), "");
  events::BlockPath resolved{std::string("root"), std::nullopt};
  EXPECT_EQ(ctl::formatBlockPath(resolved, "0.9"), "root \u203a #9");
}

// The position is written only when the problem has one: a null line and column leave just the
// file name, and a null block name drops the bracketed part.
TEST(ProblemTest, WritesFileLineColumnLikeACompiler) {
  auto problem = json::parse(R"({"severity":"error","blockNavigation":"0.2","blockId":2,
      "blockName":"say","blockType":"PrintBp","param":"message","message":"does not compile",
      "line":14,"column":9,"disabled":false})");
  EXPECT_EQ(ctl::formatProblem("t.json", problem),
            "t.json:14:9: error: does not compile [block say (PrintBp) at 0.2, param message]");
  auto loose = json::parse(R"({"severity":"warning","message":"unused","line":null,
      "column":null,"blockName":null,"disabled":true})");
  EXPECT_EQ(ctl::formatProblem("t.json", loose), "t.json: warning: unused (disabled)");
}

// Blocks 0, 1, 2 and 3 make the four. Block 4 is disabled, which also excludes its child 5
// although that one is not marked itself. A root that is not an object counts as zero instead of
// failing.
TEST(CountBlocksTest, CountsEveryEnabledBlockOfTheTree) {
  auto document = json::parse(R"({"rootBlock":{"id":0,"children":{"default":[
      {"id":1},{"id":2,"children":{"true":[{"id":3}],"false":[{"id":4,"disabled":true,
      "children":{"true":[{"id":5}]}}]}}]}}})");
  EXPECT_EQ(ctl::countBlocks(document), 4u);
  EXPECT_EQ(ctl::countBlocks(json::parse(R"({"rootBlock":3})")), 0u);
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds; the hours appear only when there are some.
// From 07:40:01.123 to 07:41:02.000 is 60.877 seconds, so the fraction has to survive parsing.
TEST(TimeTest, FormatsDurationsAndReadsTheServicesTimes) {
  EXPECT_EQ(ctl::formatDuration(std::chrono::seconds(65)), "1:05");
  EXPECT_EQ(ctl::formatDuration(std::chrono::seconds(3725)), "1:02:05");
  auto a = ctl::parseTime("2026-12-16T07:40:01.123Z");
  auto b = ctl::parseTime("2026-12-16T07:41:02.000Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a).count(), 60877);
  EXPECT_FALSE(ctl::parseTime("yesterday"));
}

// One byte per call puts a boundary inside each CR LF pair. The parser must remember the CR and
// take the LF as part of the same line end; otherwise the first data line would seem to be
// followed by an empty line, and the message would be dispatched with half its data.
TEST(SseTest, ReadsMessagesSplitAnywhereWithCommentsAndEveryLineEnd) {
  std::string stream =
      ": keep-alive\r\nid: 7\nevent: status\ndata: {\"a\":\r\ndata: 1}\r\n\r\n"
      "id: 8\rdata: x\r\rid: 9\n\n";
  ctl::SseParser parser;
  std::vector<ctl::SseMessage> got;
  for (char c : stream) {
    for (auto& message : parser.feed(std::string_view(&c, 1))) got.push_back(message);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "7");
  EXPECT_EQ(got[0].event, "status");
  // Two data lines of one message are joined with a newline.
  EXPECT_EQ(got[0].data, "{\"a\":\n1}");
  EXPECT_EQ(got[1].id, "8");
  // A message without an event field gets the default type; the status of the message before it is
  // not carried over.
  EXPECT_EQ(got[1].event, "message");
  // An event without data is not dispatched, but its id still counts.
  EXPECT_EQ(parser.lastEventId(), "9");
}

struct StatusCase {
  const char* record;
  const char* word;
  int exitStatus;
};

class StatusTest : public testing::TestWithParam<StatusCase> {};

// A record without a status (the task runs), or with one the ctl does not know, still reads.
TEST_P(StatusTest, NamesTheStatusAndGivesItsExitStatus) {
  const auto& c = GetParam();
  auto status = ctl::taskStatusOf(json::parse(c.record), "status", ctl::TaskStatus::kRunning);
  EXPECT_EQ(ctl::statusWord(status), c.word);
  EXPECT_EQ(ctl::exitStatusOf(status), c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    testing::Values(StatusCase{R"({"status":0})", "completed", ctl::kExitCompleted},
                    StatusCase{R"({"status":1})", "running", ctl::kExitFailure},
                    StatusCase{R"({"status":2})", "paused", ctl::kExitFailure},
                    StatusCase{R"({"status":3})", "canceled", ctl::kExitCanceled},
                    StatusCase{R"({"status":4})", "aborted", ctl::kExitAborted},
                    StatusCase{R"({"status":7})", "status 7", ctl::kExitFailure},
                    StatusCase{R"({"status":null})", "running", ctl::kExitFailure},
                    StatusCase{R"({"status":"0"})", "running", ctl::kExitFailure},
                    StatusCase{R"({"status":-1})", "running", ctl::kExitFailure},
                    StatusCase{"[]", "running", ctl::kExitFailure}));

// A robot driving from LM1 to LM3 with an error, as GET /api/robot gives it.
const char* const kDriving = R"({"reachable":true,"reason":null,
  "updatedAt":"2027-01-05T02:51:07.123Z",
  "pose":{"x":1.25,"y":-0.5,"theta":3.14159,"mapId":"lab"},
  "velocity":{"vx":1.0,"vy":0.0,"omega":-0.25},
  "battery":{"charge":87.6,"charging":false},
  "station":{"current":null,"last":"LM1"},
  "navigation":{"state":"running","target":"LM3"},
  "emergencyStop":false,"blocked":true,
  "errors":[{"code":52000,"message":"laser\u001b[2J","level":"warning"},
            {"code":null,"message":null,"level":null}]})";

TEST(RobotFormatTest, PrintsEveryMemberWithUnitsAndMarksWhatIsUnknownOrStale) {
  EXPECT_EQ(ctl::robotLines(json::parse(kDriving)),
            (std::vector<std::string>{
                "reachable:  yes",
                "seen:       2027-01-05T02:51:07.123Z",
                "pose:       x 1.250 m, y -0.500 m, heading 3.142 rad, map lab",
                "velocity:   vx 1.000 m/s, vy 0.000 m/s, turning -0.250 rad/s",
                "battery:    88 %",
                "station:    between stations (last LM1)",
                "navigation: running to LM3",
                "emergency:  released",
                "blocked:    YES",
                "errors:     2",
                // The controller's text as it came: printLine makes the escape visible.
                "  warning 52000: laser\x1b[2J",
                "  ? ?: ",
            }));
  // A robot never reached: every member null, the reason said.
  auto never = json::parse(R"({"reachable":false,"reason":"connection refused","updatedAt":null,
    "pose":{"x":null,"y":null,"theta":null,"mapId":null},"velocity":null,
    "battery":{"charge":null,"charging":null},"station":{"current":"LM2","last":null},
    "navigation":{"state":null,"target":null},"emergencyStop":true,"blocked":null,
    "errors":[]})");
  EXPECT_EQ(ctl::robotLines(never), (std::vector<std::string>{
                                        "reachable:  no: connection refused",
                                        "last seen:  never; what follows is from then",
                                        "pose:       x - m, y - m, heading - rad",
                                        "velocity:   vx - m/s, vy - m/s, turning - rad/s",
                                        "battery:    -",
                                        "station:    at LM2",
                                        "navigation: -",
                                        "emergency:  STOP PRESSED",
                                        "blocked:    -",
                                        "errors:     none",
                                    }));
}

TEST(RobotFormatTest, TheFollowLineShowsBatteryAndStationOrThatTheRobotIsOutOfReach) {
  struct Case {
    const char* state;
    const char* brief;
  } cases[] = {
      {kDriving, "battery 88 % \u00b7 left LM1"},
      {R"({"reachable":true,"battery":{"charge":40,"charging":true},"station":{"current":"CP"}})",
       "battery 40 % charging \u00b7 at CP"},
      {R"({"reachable":true,"battery":{"charge":null},"station":{"current":"LM2","last":"LM1"}})",
       "at LM2"},
      {R"({"reachable":true,"battery":null,"station":null})", ""},
      {R"({"reachable":false,"battery":{"charge":50},"station":{"current":"LM2"}})",
       "robot not reachable"},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::robotBrief(json::parse(c.state)), c.brief) << c.state;
}

/// A stream that gives its pieces, then ends (or breaks).
class PieceStream : public ctl::BodyStream {
 public:
  PieceStream(std::vector<std::string> pieces, bool breaks)
      : pieces_(std::move(pieces)), breaks_(breaks) {}
  result::Result<std::string> read() override {
    if (next_ < pieces_.size()) return pieces_[next_++];
    if (breaks_) return result::fail("read the stream: Connection reset by peer");
    return std::string();
  }
  int descriptor() override { return -1; }

 private:
  std::vector<std::string> pieces_;
  bool breaks_;
  std::size_t next_ = 0;
};

TEST(RobotEventsTest, GivesEachRobotEventsObjectAndSkipsWhatIsNone) {
  // What a service could send: other events, data that is no JSON or no object, a keep-alive.
  std::vector<std::string> pieces = {
      "event: robot\ndata: {\"reachable\":tr",
      "ue}\n\n: keep-alive\n\n",
      "event: status\ndata: {\"reachable\":false}\n\n",
      "event: robot\ndata: {not json\n\n",
      "event: robot\ndata: [1]\n\n",
      "data: {\"reachable\":false}\n\n",
      "event: robot\ndata: {\"reachable\":false,\"reason\":\"no reply\"}\n\n"};
  for (bool breaks : {false, true}) {
    PieceStream stream(pieces, breaks);
    std::vector<json> taken;
    auto read = ctl::readRobotEvents(stream, [&](const json& robot) { taken.push_back(robot); });
    EXPECT_EQ(taken,
              (std::vector<json>{json::parse(R"({"reachable":true})"),
                                 json::parse(R"({"reachable":false,"reason":"no reply"})")}));
    EXPECT_EQ(bool(read), !breaks);
  }
}

}  // namespace
