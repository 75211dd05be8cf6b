// The fleet bridge: its checks of its flags (broker URLs, robot ids, the credentials file), of
// the commands it receives, and when its state goes out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jsontext/reader.hpp"
#include "mqtt/ack_window.hpp"
#include "mqtt/acked_seq.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/options.hpp"
#include "mqtt/state_publisher.hpp"
#include "my_server/router.hpp"

namespace {

// The refused rows fill port and tls with 0 and false, which the test does not compare.
struct UrlCase {
  const char* url;
  const char* host;  ///< nullptr: refused
  int port;
  bool tls;
};

class ParseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, GivesHostPortAndTlsOrRefuses) {
  const UrlCase& c = GetParam();
  auto broker = mqtt::parseUrl(c.url);
  if (!c.host) {
    EXPECT_FALSE(broker) << c.url;
    return;
  }
  ASSERT_TRUE(broker) << broker.error();
  EXPECT_EQ(broker->host, c.host);
  EXPECT_EQ(broker->port, c.port);
  EXPECT_EQ(broker->tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(Urls, ParseUrl,
                         testing::Values(UrlCase{"mqtt://broker", "broker", mqtt::kPort, false},
                                         UrlCase{"mqtt://10.0.0.1:1884/", "10.0.0.1", 1884, false},
                                         UrlCase{"mqtts://broker.example", "broker.example",
                                                 mqtt::kTlsPort, true},
                                         UrlCase{"mqtts://broker:9000", "broker", 9000, true},
                                         UrlCase{"mqtt://[::1]:1885", "::1", 1885, false},
                                         UrlCase{"mqtt://[::1]", "::1", mqtt::kPort, false},
                                         UrlCase{"http://broker", nullptr, 0, false},
                                         UrlCase{"mqtt://", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:0", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:65536", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:18x3", nullptr, 0, false},
                                         UrlCase{"mqtt://user@broker", nullptr, 0, false},
                                         UrlCase{"mqtt://broker/topic", nullptr, 0, false}));

// In MQTT "/" separates topic levels and "+" and "#" are wildcards. An id holding one of them
// would change the shape of the topics built from it, so it is refused; dots, underscores and
// non-ASCII letters are plain text.
TEST(RobotId, IsOneTopicLevel) {
  for (const char* good : {"robot-1", "agv_7.warehouse", "Ω"}) {
    EXPECT_TRUE(mqtt::checkRobotId(good)) << good;
  }
  for (const char* bad : {"", "a/b", "a+", "#", "/"}) {
    EXPECT_FALSE(mqtt::checkRobotId(bad)) << bad;
  }
}

// Gives its tests a real file on disk, since the permissions checked are those of the file itself.
class Credentials : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& text, mode_t mode) {
    // A file of this test's own: ctest runs the tests of this program side by side.
    auto file = std::filesystem::path(testing::TempDir()) /
                (std::string("mqtt-credentials-") +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                 std::to_string(::getpid()));
    // A test calls this in a loop with one path. The file left by the previous round may be 0400,
    // which its owner cannot open for writing, so it is removed first.
    std::filesystem::remove(file);
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes and the reader opens it.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }
};

TEST_F(Credentials, ReadsUserAndPasswordFromAFileOnlyItsOwnerReads) {
  for (mode_t mode : {0600, 0400}) {
    // The first line is the user and the second the password. The "\r" of a Windows line ending is
    // dropped, while the space inside the password is kept.
    auto read = mqtt::readCredentials(write("fleet\r\ns3cret word\n", mode));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->user, "fleet");
    EXPECT_EQ(read->password, "s3cret word");
  }
}

TEST_F(Credentials, RefusesAFileOthersMayReadOrOneWithoutUser) {
  // Read permission for the group alone (0640) or for others alone (0604) is enough for a refusal.
  for (mode_t mode : {0640, 0604, 0660}) {
    auto read = mqtt::readCredentials(write("fleet\nsecret\n", mode));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("make it 0600"), std::string::npos) << read.error();
    // The error ends up where people read it, so it must not quote the password.
    EXPECT_EQ(read.error().find("secret"), std::string::npos);
  }
  // Mode 0600 passes the permission check, so this refusal comes from the empty user line.
  EXPECT_FALSE(mqtt::readCredentials(write("\nsecret\n", 0600)));
  EXPECT_FALSE(mqtt::readCredentials("/nowhere/credentials"));
}

// The acknowledged seq's file: what a restart resumes from.

/// A directory of this test's own: ctest runs the tests of this program side by side.
std::filesystem::path ownDir() {
  // In a parameterized test name() ends in a slash and an index, so this path may be two levels
  // deep. That is why create_directories is used below.
  auto dir =
      std::filesystem::path(testing::TempDir()) /
      (std::string("mqtt-acked-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
       "-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same process id, or by a repeat in this process,
  // would break the count of files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A missing file is not among these cases: it reads as success without a seq, whereas the refused
// texts here are failures.
struct AckedCase {
  const char* text;
  std::optional<std::uint64_t> seq;  ///< nothing: refused, as corrupt
};

class AckedSeqFile : public testing::TestWithParam<AckedCase> {};

TEST_P(AckedSeqFile, KeepsASeqOrIsRefusedAsCorrupt) {
  const AckedCase& c = GetParam();
  auto file = ownDir() / "mqtt-acked-seq";
  std::ofstream(file) << c.text;
  auto read = mqtt::readAckedSeq(file);
  if (!c.seq) {
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find("not a seq"), std::string::npos) << read.error();
    return;
  }
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, c.seq);
}

// The whole text has to be digits with at most one newline after them. The largest 64-bit value is
// accepted and the next one refused, not wrapped to 0, which would resume from the start. The
// zero-padded 41 is refused for its length although its value would fit.
INSTANTIATE_TEST_SUITE_P(
    Texts, AckedSeqFile,
    testing::Values(AckedCase{"41\n", 41}, AckedCase{"41", 41}, AckedCase{"0\n", 0},
                    AckedCase{"18446744073709551615\n", UINT64_MAX},
                    AckedCase{"", std::nullopt},  // power lost mid-write
                    AckedCase{"\n", std::nullopt}, AckedCase{"41x\n", std::nullopt},
                    AckedCase{" 41\n", std::nullopt}, AckedCase{"-1\n", std::nullopt},
                    AckedCase{"41\n\n", std::nullopt},
                    AckedCase{"18446744073709551616\n", std::nullopt},
                    AckedCase{"000000000000000000000041\n", std::nullopt}));

// One step of the window: events sent as (seq, mid), then acknowledgements of mids, then a
// settle; what acked() and size() are after it.
struct WindowStep {
  // Pairs of an event's seq and the message id it was sent under. The acknowledgements name only
  // the message id.
  std::vector<std::pair<std::uint64_t, int>> sent;
  std::vector<int> acknowledged;
  std::uint64_t acked;
  std::size_t size;
};

struct WindowCase {
  const char* name;
  std::vector<WindowStep> steps;
};

class AckWindowCases : public testing::TestWithParam<WindowCase> {};

// The window starts at 10, as if all up to seq 10 were acknowledged. In OutOfOrder 11, 12 and 13
// go out as mids 1, 2 and 3; acknowledging 3 and 2 leaves acked() at 10 with three events held,
// because 11 is still open. Mid 1 then moves it to 13 at once and empties the window. Moving up
// early would lose 11 if a restart came in between.
TEST_P(AckWindowCases, MovesUpOnlyOverEventsAcknowledgedWithAllBeforeThem) {
  mqtt::AckWindow window(10);
  int step = 0;
  for (const auto& [sent, acknowledged, acked, size] : GetParam().steps) {
    for (auto [seq, mid] : sent) window.sent(seq, mid);
    for (int mid : acknowledged) window.acknowledged(mid);
    // Runs after the step's acknowledgements are in, so an id that still matches no sent event is
    // dropped here. In AnotherMessagesMid the 9 of the first step therefore does not count for seq
    // 12, sent later as mid 9.
    window.settle();
    EXPECT_EQ(window.acked(), acked) << "step " << step;
    EXPECT_EQ(window.size(), size) << "step " << step;
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Acks, AckWindowCases,
    testing::Values(WindowCase{"InOrder", {{{{11, 1}, {12, 2}}, {1}, 11, 1}, {{}, {2}, 12, 0}}},
                    // The second acknowledged first: held until the first is, then both.
                    WindowCase{"OutOfOrder",
                               {{{{11, 1}, {12, 2}, {13, 3}}, {3, 2}, 10, 3}, {{}, {1}, 13, 0}}},
                    // The state's or a reply's acknowledgement (mid 9) is no event's; and once
                    // dropped it does not acknowledge a later event the library gives the same mid.
                    WindowCase{"AnotherMessagesMid",
                               {{{{11, 1}}, {9}, 10, 1}, {{}, {1}, 11, 0}, {{{12, 9}}, {}, 11, 1}}},
                    WindowCase{"NothingSent", {{{}, {1, 2}, 10, 0}}}),
    [](const testing::TestParamInfo<WindowCase>& each) { return std::string(each.param.name); });

TEST(AckedSeq, AWrittenSeqIsReadBackAndNoFileIsNoSeq) {
  auto dir = ownDir();
  auto file = dir / "mqtt-acked-seq";
  auto none = mqtt::readAckedSeq(file);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  // The last value is smaller and shorter than the one before it: a write replaces the whole file,
  // leaving no digits of 123456 behind and not insisting that the seq grows.
  for (std::uint64_t seq : {7u, 123456u, 3u}) {
    ASSERT_TRUE(mqtt::writeAckedSeq(file, seq));
    auto read = mqtt::readAckedSeq(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, seq);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "a temporary left";
  // A file that cannot be read is a failure that says why, not a seq of 0.
  auto unreadable = mqtt::readAckedSeq(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("Is a directory"), std::string::npos) << unreadable.error();
  // The parent directory does not exist, and writing reports that instead of creating it.
  auto unwritable = mqtt::writeAckedSeq(dir / "gone" / "mqtt-acked-seq", 1);
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().find("No such file or directory"), std::string::npos);
}

// Commands: their bounds, the retain flag, repeats.

using Clock = mqtt::RecentReplies::Clock;
using nlohmann::json;

/// "x" nested n levels deep in arrays.
std::string nested(int n) { return std::string(n, '[') + "\"x\"" + std::string(n, ']'); }

/// A route table like the service's, as far as commands see it: a token guard, and routes that
/// count their calls; /api/tasks reads its body as the service's route does.
class Commands : public testing::Test {
 protected:
  Commands() {
    // An empty result lets the request go on to its route; a response ends it there. The token in
    // a command's payload reaches this guard as a Bearer header.
    mux_.addGuard([](const my_server::Request& request) -> std::optional<my_server::Response> {
      if (request.message[my_server::http::field::authorization] == "Bearer good") return {};
      return reply(401, R"({"message":"wrong token"})");
    });
    // Task 7 runs: a command without taskId is for it.
    mux_.handle("/api/tasks/current",
                [](const my_server::Request&) { return reply(200, R"({"id":7})"); });
    mux_.handle("/api/tasks/7/pause", [this](const my_server::Request&) {
      ++pauses_;
      return reply(200, R"({"id":7})");
    });
    // The call is counted before the body is read, so a run count of 0 shows that the route was
    // not reached, not merely that it refused the body. The count is also the id in the reply, so
    // a command carried out twice is seen by its id of 2.
    mux_.handle("/api/tasks", [this](const my_server::Request& request) {
      ++runs_;
      auto read = jsontext::readObject(
          request.message.body(), true, [](auto) { return true; },
          [](auto, auto) -> result::Result<void> { return {}; });
      if (!read) return reply(400, json{{"message", read.error()}}.dump());
      return reply(201, R"({"id":)" + std::to_string(runs_) + "}");
    });
  }

  static my_server::Response reply(unsigned status, std::string body) {
    my_server::Response response{static_cast<my_server::http::status>(status), 11};
    response.body() = std::move(body);
    return response;
  }

  // The replies in recent_ last from call to call within a test, which is what makes repeats
  // visible. Time is passed in, so a test moves past the repeat window without waiting.
  json carry(std::string_view payload, bool retained = false, Clock::time_point now = kStart) {
    return json::parse(mqtt::carryOut(mux_, recent_, {payload, retained}, now));
  }

  static inline const Clock::time_point kStart{std::chrono::hours(1)};
  my_server::Muxer mux_;
  mqtt::RecentReplies recent_;
  int pauses_ = 0;
  int runs_ = 0;
};

// The payload is a function so that the huge texts are built when their test runs and are not held
// for the whole program. requestId is null where the reply cannot name the command it answers.
struct Refusal {
  const char* name;
  std::function<std::string()> payload;
  bool retained;
  unsigned status;
  json requestId;
  std::string message;
};

class RefusedCommand : public Commands, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCommand, IsAnsweredAndReachesNoRoute) {
  const Refusal& c = GetParam();
  json reply = carry(c.payload(), c.retained);
  // Compares the whole reply, so an extra or missing member fails too. The status stands both at
  // the top and as code in the body.
  EXPECT_EQ(reply,
            (json{{"body", {{"code", c.status}, {"message", c.message}, {"status", "error"}}},
                  {"requestId", c.requestId},
                  {"status", c.status}}));
  EXPECT_EQ(pauses_ + runs_, 0);
}

const std::string kTooDeep =
    "command: nested deeper than " + std::to_string(jsontext::kMaxDepth) + " levels";
const std::string kRetained =
    "retained commands are not carried out; publish commands without retain";

// A refusal should still carry the requestId where one can be read, so that the sender can match
// it. An id nested too deeply or of the wrong type comes back as null. The 200,000 levels would
// exhaust the stack of a parser that recursed without a bound.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedCommand,
    testing::Values(
        Refusal{"DeepRequestId",
                [] { return R"({"command":"pause","requestId":)" + nested(200'000) + "}"; }, false,
                400, nullptr, kTooDeep},
        Refusal{"DeepDocumentBeforeItsRequestId",
                [] {
                  // The requestId follows the deep document, yet the reply has to carry "r":
                  // reading does not stop at the first thing that is too deep.
                  return R"({"command":"run","token":"good","document":{"a":)" + nested(200'000) +
                         R"(},"requestId":"r"})";
                },
                false, 400, "r", kTooDeep},
        Refusal{"DeepUnknownMember",
                [] { return R"({"requestId":7,"x":)" + nested(jsontext::kMaxDepth) + "}"; }, false,
                400, 7, kTooDeep},
        Refusal{"Oversize",
                [] {
                  std::string payload = R"({"requestId":"big","command":"pause","pad":")";
                  // Filled to kMaxBody - 2 bytes, to which the closing quote, the brace and an "x"
                  // add three: one byte over the limit. Size is judged before content, so the
                  // requestId at the front is not read and the reply has null.
                  payload.resize(my_server::kMaxBody - 2, 'x');
                  return payload + "\"}x";
                },
                false, 413, nullptr,
                "command: larger than " + std::to_string(my_server::kMaxBody) + " bytes"},
        Refusal{"Retained",
                [] { return std::string(R"({"requestId":"k","command":"pause","token":"good"})"); },
                true, 400, "k", kRetained},
        Refusal{"RetainedAndNotAString", [] { return std::string(R"({"requestId":[1]})"); }, true,
                400, nullptr, kRetained}),
    [](const testing::TestParamInfo<Refusal>& each) { return std::string(each.param.name); });

TEST_F(Commands, ReadAsDeepAsTheRoutesRead) {
  // The top object is one level, as it is for the HTTP body the command becomes.
  auto run = [](int depth) {
    // The top object and the document object are two levels, and the depth - 2 arrays make up the
    // rest. The depth is also part of the requestId, since with a shared one the second command
    // would be answered as a repeat of the first.
    return R"({"requestId":"d)" + std::to_string(depth) +
           R"(","command":"run","token":"good","document":{"a":)" + nested(depth - 2) + "}}";
  };
  EXPECT_EQ(carry(run(jsontext::kMaxDepth))["status"], 201);
  EXPECT_EQ(carry(run(jsontext::kMaxDepth + 1))["body"]["message"], kTooDeep);
  EXPECT_EQ(runs_, 1);
}

TEST_F(Commands, ARepeatGetsTheFirstReplyUntilTheWindowHasPassed) {
  std::string run = R"({"requestId":"r","command":"run","token":"good","filename":"/t.json"})";
  json first = carry(run);
  EXPECT_EQ(first["status"], 201);
  // One second before the window ends the stored reply is returned and the route is not called. At
  // exactly kRepeatWindow, below, the entry has expired and the command runs again, giving id 2.
  EXPECT_EQ(carry(run, false, kStart + mqtt::kRepeatWindow - std::chrono::seconds(1)), first);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(carry(run, false, kStart + mqtt::kRepeatWindow)["body"]["id"], 2);
}

// Had the 401 been stored under "p", the corrected command would get it back as a repeat and the
// pause would not happen.
TEST_F(Commands, ARefusalLeavesItsRequestIdFree) {
  std::string pause = R"({"requestId":"p","command":"pause","token":"bad"})";
  EXPECT_EQ(carry(pause)["status"], 401);
  pause.replace(pause.find("bad"), 3, "good");
  EXPECT_EQ(carry(pause)["status"], 200);
  EXPECT_EQ(pauses_, 1);

  // Nor does a stranger get the first reply of a requestId another has used.
  pause.replace(pause.find("good"), 4, "bad");
  // The reply stored for "p" is a 200, so this 401 shows that the token is checked before a stored
  // reply is handed out.
  EXPECT_EQ(carry(pause)["status"], 401);
}

TEST(RecentReplies, KeepsNoMoreThanItsCountAndBytesWhateverTheFlood) {
  mqtt::RecentReplies recent;
  auto reply = [](int i) { return std::string(i % 16 * 1000, 'r'); };  // the count or bytes bind
  for (int i = 0; i < 100'000; ++i) {
    // Both limits are checked after every insertion, not just at the end, so a passing overshoot
    // is caught too. keep succeeds throughout because older replies make way.
    ASSERT_TRUE(recent.keep("id-" + std::to_string(i), reply(i), Clock::time_point{}));
    ASSERT_LE(recent.size(), mqtt::kMaxKeptReplies);
    ASSERT_LE(recent.bytes(), mqtt::kMaxKeptReplyBytes);
  }
  // The newest are kept, the oldest dropped.
  EXPECT_EQ(recent.find("id-99999", {}), reply(99'999));
  EXPECT_EQ(recent.find("id-0", {}), std::nullopt);
}

// An entry costs the length of its id plus that of its reply, so "a" with nine letters is 10
// bytes. Three entries and 100 bytes are allowed: "d" pushes out "a" by count.
TEST(RecentReplies, DropsTheOldestForRoomAndNeverKeepsOneLargerThanAll) {
  mqtt::RecentReplies recent(3, 100);
  Clock::time_point now{};
  for (const char* id : {"a", "b", "c", "d"}) recent.keep(id, std::string(9, *id), now);
  EXPECT_EQ(recent.find("a", now), std::nullopt);  // count
  EXPECT_EQ(recent.find("b", now), "bbbbbbbbb");
  // 111 bytes are over 100; dropping b leaves 101, still over, so c goes as well and 91 remain.
  EXPECT_TRUE(recent.keep("e", std::string(80, 'e'), now));  // 30 + 81 bytes: b and c go
  EXPECT_EQ(recent.find("b", now), std::nullopt);
  EXPECT_EQ(recent.find("d", now), "ddddddddd");
  EXPECT_EQ(recent.bytes(), 10u + 81u);
  // The id and reply come to 101 bytes, which would not fit even an empty store. It is refused
  // before room is made for it, so "e" is still there afterwards.
  EXPECT_FALSE(recent.keep("f", std::string(100, 'f'), now));
  EXPECT_EQ(recent.find("f", now), std::nullopt);
  EXPECT_EQ(recent.find("e", now), std::string(80, 'e'));
}

// A case names only the members of change that matter to it; the others keep their defaults.
struct StateDueCase {
  const char* name;
  mqtt::StateChange change;
  bool due;
};

class StateDue : public testing::TestWithParam<StateDueCase> {};

TEST_P(StateDue, TaskChangesAtOnceRobotChangesAtMostOnceASecondAndARefreshEvery30s) {
  EXPECT_EQ(mqtt::stateDue(GetParam().change), GetParam().due) << GetParam().name;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both limits include their end: a robot change is due at 1 s but not at 999 ms, and the refresh
// at 30 s but not at 29,999 ms. A forced send and a task change wait for neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateDue,
    testing::Values(
        StateDueCase{"NewConnection", {.forced = true, .sinceLast = milliseconds(1)}, true},
        StateDueCase{"TaskJustAfterTheLast", {.taskChanged = true, .watching = true}, true},
        StateDueCase{"RobotWithinTheGap",
                     {.robotChanged = true, .watching = true, .sinceLast = milliseconds(999)},
                     false},
        StateDueCase{"RobotOnceTheGapPassed",
                     {.robotChanged = true, .watching = true, .sinceLast = seconds(1)},
                     true},
        StateDueCase{"NothingWithinTheRefresh",
                     {.watching = true, .sinceLast = milliseconds(29'999)},
                     false},
        StateDueCase{"NothingAtTheRefresh", {.watching = true, .sinceLast = seconds(30)}, true},
        // Without --watch-robot the state goes out on task changes alone, as it always did.
        StateDueCase{"UnwatchedLongAfter",
                     {.robotChanged = true, .sinceLast = std::chrono::hours(1)},
                     false}),
    [](const testing::TestParamInfo<StateDueCase>& each) { return std::string(each.param.name); });

}  // namespace
