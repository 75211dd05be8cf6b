/*
 * Pins the text of events and task records byte for byte, along with the names of kinds, the time
 * format and the rules for display names. Comparing text and not parsed JSON also fixes the key
 * order, which is alphabetical, and the escapes of <, > and &. An event leaves out the fields of
 * other kinds, while a task record writes its unset fields as null. The event builders give a
 * fixed seq, time and task id, so the expected strings differ just in what a case sets.
 */
#include "events/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using events::Event;
using events::Kind;

Event eventOf(Kind kind) {
  Event event;
  event.seq = 42;
  event.time = "2026-12-16T07:40:01.123Z";
  event.taskId = 7;
  event.kind = kind;
  return event;
}

TEST(EventJson, StatusEventHasItsExactBytes) {
  Event event = eventOf(Kind::kStatus);
  event.status = 1;
  event.blockNavigation = "0.2.3";
  event.log = "moving <to> \"A\"";
  // A block without a name keeps its place as null, so the path stays as long as the navigation.
  event.blockPath = {"root", std::nullopt, "go"};
  EXPECT_EQ(events::toJson(event),
            R"({"blockNavigation":"0.2.3","blockPath":["root",null,"go"],"kind":"status",)"
            R"("log":"moving \u003cto\u003e \"A\"","seq":42,"status":1,"taskId":7,)"
            R"("time":"2026-12-16T07:40:01.123Z"})");
}

struct KindCase {
  const char* name;
  Event event;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // bytes.
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class EventKinds : public testing::TestWithParam<KindCase> {};

// Each kind writes its own fields and no other kind's, even when those are set.
TEST_P(EventKinds, WriteOnlyTheirOwnFields) {
  EXPECT_EQ(events::toJson(GetParam().event), GetParam().expected);
}

// Sets fields of several kinds at once, so that one leaking into the wrong kind changes the text.
// log is not among them.
Event withEverySet(Kind kind) {
  Event event = eventOf(kind);
  event.status = 4;
  event.blockNavigation = "0.1";
  event.blockPath = {"root", "x"};
  event.reason = "aborted by block 1";
  event.client = "192.0.2.1";
  // Makes sure a status has no log, as its case expects the key to be left out and not written as
  // null.
  if (kind == Kind::kStatus) event.log.reset();
  return event;
}

// This is the end of the text, closing brace included. It fits kinds that write no status, since
// that key sorts between seq and taskId; cases with a status spell the end out.
constexpr const char* kHead = R"("seq":42,"taskId":7,"time":"2026-12-16T07:40:01.123Z"})";

INSTANTIATE_TEST_SUITE_P(
    Kinds, EventKinds,
    testing::Values(
        KindCase{"status_without_log", withEverySet(Kind::kStatus),
                 R"({"blockNavigation":"0.1","blockPath":["root","x"],"kind":"status",)"
                 R"("seq":42,"status":4,"taskId":7,"time":"2026-12-16T07:40:01.123Z"})"},
        KindCase{"started", withEverySet(Kind::kStarted),
                 std::string(R"({"kind":"started",)") + kHead},
        KindCase{"ended", withEverySet(Kind::kEnded),
                 std::string(R"({"kind":"ended","reason":"aborted by block 1",)") +
                     R"("seq":42,"status":4,"taskId":7,"time":"2026-12-16T07:40:01.123Z"})"},
        KindCase{"ended_without_reason",
                 [] {
                   // A lambda called on the spot lets the case change one field of the event. An
                   // ended event writes its unset reason as null, unlike the log of a status, and
                   // keeps a status of 0.
                   Event e = eventOf(Kind::kEnded);
                   e.status = 0;
                   return e;
                 }(),
                 std::string(R"({"kind":"ended","reason":null,)") +
                     R"("seq":42,"status":0,"taskId":7,"time":"2026-12-16T07:40:01.123Z"})"},
        KindCase{"pause", withEverySet(Kind::kPause),
                 std::string(R"({"client":"192.0.2.1","kind":"pause",)") + kHead},
        KindCase{"continue", withEverySet(Kind::kContinue),
                 std::string(R"({"client":"192.0.2.1","kind":"continue",)") + kHead},
        KindCase{"cancel", withEverySet(Kind::kCancel),
                 std::string(R"({"client":"192.0.2.1","kind":"cancel",)") + kHead}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EventKinds, NamesReadBack) {
  for (Kind kind : {Kind::kStatus, Kind::kStarted, Kind::kEnded, Kind::kPause, Kind::kContinue,
                    Kind::kCancel}) {
    EXPECT_EQ(events::kindFromName(events::kindName(kind)), kind);
  }
  // Names are matched with case, and an unknown one gives nullopt.
  EXPECT_EQ(events::kindFromName("Status"), std::nullopt);
}

TEST(TaskRecordJson, RunningAndEndedRecordsHaveTheirExactBytes) {
  events::TaskRecord task;
  task.id = 12;
  task.taskName = "/data/tasks/pick.task";
  task.source = events::Source::kFile;
  // speed stands before bin here but after it in the text, because the keys are sorted.
  task.args = {{"speed", 0.5}, {"bin", "A&B"}};
  task.submittedAt = "2026-12-16T07:40:01.100Z";
  task.startedAt = "2026-12-16T07:40:01.123Z";
  EXPECT_EQ(events::toJson(task),
            R"({"args":{"bin":"A\u0026B","speed":0.5},"documentError":null,"endedAt":null,)"
            R"("id":12,"label":null,"library":null,"name":null,"reason":null,"source":"file",)"
            R"("startedAt":"2026-12-16T07:40:01.123Z","status":null,)"
            R"("submittedAt":"2026-12-16T07:40:01.100Z","taskName":"/data/tasks/pick.task"})");

  // The same record goes on: the fields not touched below must appear again unchanged, while the
  // earlier nulls turn into values and args turns into null.
  task.label = "night shift";
  task.source = events::Source::kDocument;
  task.args = nullptr;
  task.endedAt = "2026-12-16T07:41:00.000Z";
  task.status = 4;
  task.reason = "the service stopped while the task ran";
  task.documentError = "open /data/tasks/pick.task: No such file or directory";
  task.name = "Pick <bin>";
  task.library = events::LibraryRef{"pick", 7};
  EXPECT_EQ(events::toJson(task),
            R"({"args":null,"documentError":"open /data/tasks/pick.task: No such file or )"
            R"(directory","endedAt":"2026-12-16T07:41:00.000Z","id":12,"label":"night shift",)"
            R"("library":{"name":"pick","version":7},"name":"Pick \u003cbin\u003e",)"
            R"("reason":"the service stopped while the task ran","source":"document",)"
            R"("startedAt":"2026-12-16T07:40:01.123Z","status":4,)"
            R"("submittedAt":"2026-12-16T07:40:01.100Z","taskName":"/data/tasks/pick.task"})");
}

TEST(FormatTime, WritesUtcWithMillisecondsTruncated) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* expected;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 12 / 16} + 7h + 40min + 1s + 123ms, "2026-12-16T07:40:01.123Z"},
      // Below a millisecond is cut off, not rounded into the next second.
      {sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999Z"},
      {sys_days{2028y / 2 / 29} + 5ms, "2028-02-29T00:00:00.005Z"},
  };
  // The cases also cover the epoch, a leap day, and padding: 5 ms is written as .005.
  for (const auto& c : cases) EXPECT_EQ(events::formatTime(c.t), c.expected);
}

}  // namespace

namespace {

struct NameCase {
  const char* name;
  std::string text;
  const char* error;  ///< nullptr: a display name.
};

class DisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(DisplayName, RefusesWhatCannotBeShownOnOneLineInOrder) {
  auto checked = events::checkDisplayName(GetParam().text);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    // The whole message is compared, so a case also shows which rule refused the name.
    EXPECT_EQ(checked.error(), GetParam().error);
  }
}

constexpr const char* kControl = "name: holds a control character";
constexpr const char* kBidi =
    "name: holds a bidirectional control character (U+202A to U+202E, U+2066 to U+2069)";

// The length limit is met at 200 and passed at 201. The C1 control U+009B takes two bytes in
// UTF-8, so a check for bytes below 0x20 would miss it. A right-to-left mark is allowed but an
// override is not: "txt.", U+202E and "gpj" would show as "txt.jpg". The last text ends in the
// lone byte 0xE9, which starts a UTF-8 sequence that does not go on.
INSTANTIATE_TEST_SUITE_P(
    Names, DisplayName,
    testing::Values(NameCase{"plain", "dock run 3", nullptr},
                    NameCase{"letters_and_right_to_left_mark", "巡检 שלום \u200f", nullptr},
                    NameCase{"longest", std::string(200, 'x'), nullptr},
                    NameCase{"too_long", std::string(201, 'x'), "name: 1 to 200 characters"},
                    NameCase{"empty", "", "name: 1 to 200 characters"},
                    NameCase{"escape", "a\x1b[2J", kControl}, NameCase{"tab", "a\tb", kControl},
                    NameCase{"del", "a\x7f", kControl}, NameCase{"c1_csi", "a\u009b", kControl},
                    NameCase{"override", "txt.\u202egpj", kBidi},
                    NameCase{"embedding", "\u202a", kBidi},
                    NameCase{"isolate_first", "\u2066x", kBidi},
                    NameCase{"isolate_pop", "x\u2069", kBidi},
                    NameCase{"not_utf8", "caf\xe9", "name: not UTF-8"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
