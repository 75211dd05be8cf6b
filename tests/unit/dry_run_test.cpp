/*
 * Builds answers from one small task document and hand-made run endings, and checks the block
 * names, unreached blocks, outcome and reason they carry. That document serves each test that
 * expects an answer, so a change to its ids or its disabled block alters several expected values
 * at once. The other tests feed request bodies to the option reader, compare the config written
 * from the resulting setup, and fill the store past its limit.
 */
#include "dryrun/dry_run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// root 1 with a navigation 2 and, under an If 3, a branch block 4 and a disabled block 5.
constexpr const char* kDocument = R"({"rootBlock": {"id": 1, "name": "root", "children": {
  "default": [{"id": 2, "name": "go"},
              {"id": 3, "name": "choose", "children": {"true": [
                 {"id": 4, "name": "there"}, {"id": 5, "name": "off", "disabled": true}]}}]}}})";

// The default log becomes a JSON null, so a line without a message still has the member.
json line(double t, int status, const char* navigation, json log = nullptr) {
  return {{"t", t}, {"status", status}, {"blockNavigation", navigation}, {"log", log}};
}

// wallSeconds is left out because the answer takes it from the ending, beside the report.
json report(bool finished, json timeline) {
  return {{"finished", finished},
          {"robotSeconds", 12.5},
          {"timeline", std::move(timeline)},
          {"requests", json::array({{{"t", 0.3}, {"port", 19206}, {"code", 3051}, {"body", {}}}})},
          {"path", json::array()},
          {"stations", json::array({"LM2"})},
          {"battery", {{"start", 100}, {"end", 99.5}}}};
}

TEST(DryRunAnswer, NamesBlocksAndListsThoseNeverRun) {
  dryrun::Ending ending;
  ending.report = report(true, json::array({line(0, 1, "1"), line(0.3, 1, "1.2"),
                                            line(0.6, 1, "1.3"), line(7, 4, "1.3", "no way")}));
  ending.wallSeconds = 0.2;
  auto answer = dryrun::answer("7", "try", kDocument, ending);
  ASSERT_TRUE(answer) << answer.error();
  const json& a = *answer;
  EXPECT_EQ(a["id"], "7");
  EXPECT_EQ(a["name"], "try");
  EXPECT_EQ(a["finished"], true);
  EXPECT_EQ(a["unreached"], json::array({"1.3.4"}));
  EXPECT_EQ(a["timeline"][1]["blockPath"], json::array({"root", "go"}));
  // The outcome is that of the last line, at 7 s, with its block and log. The reason stays null
  // because the run did finish, whatever its status.
  EXPECT_EQ(a["outcome"], json({{"status", 4},
                                {"reason", nullptr},
                                {"blockNavigation", "1.3"},
                                {"blockPath", {"root", "choose"}},
                                {"log", "no way"}}));
  EXPECT_EQ(a["stations"], json::array({"LM2"}));
  EXPECT_EQ(a["requests"][0]["port"], 19206);
  EXPECT_EQ(a["battery"]["end"], 99.5);
  EXPECT_EQ(a["robotSeconds"], 12.5);
  EXPECT_EQ(a["wallSeconds"], 0.2);
}

// How a run ended, and the reason the answer gives.
struct EndingCase {
  // Becomes the end of the test's name, where GoogleTest takes letters, digits and underscores.
  const char* what;
  bool hasReport;
  bool finished;
  bool timedOut;
  json reason;
};

class DryRunReason : public testing::TestWithParam<EndingCase> {};

TEST_P(DryRunReason, SaysWhyItDidNotFinish) {
  const EndingCase& c = GetParam();
  dryrun::Ending ending;
  if (c.hasReport) ending.report = report(c.finished, json::array({line(0, 1, "1")}));
  ending.timedOut = c.timedOut;
  // Set in every case, so the cases also show precedence: after a report or a timeout this text
  // must not come through.
  ending.failure = "ended without a report: exit status 1";
  auto answer = dryrun::answer("1", nullptr, kDocument, ending);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"]["reason"], c.reason);
  EXPECT_EQ((*answer)["finished"], c.hasReport && c.finished);
  if (!c.hasReport) {
    EXPECT_EQ((*answer)["timeline"], json::array());
    // Without a timeline each enabled block counts as unreached, the root included, in document
    // order.
    EXPECT_EQ((*answer)["unreached"], json::array({"1", "1.2", "1.3", "1.3.4"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, DryRunReason,
                         testing::Values(EndingCase{"finished", true, true, false, nullptr},
                                         EndingCase{"until", true, false, false,
                                                    "not finished by until"},
                                         EndingCase{"wallClock", false, false, true,
                                                    "stopped after 30 s of wall-clock time"},
                                         EndingCase{"crashed", false, false, false,
                                                    "ended without a report: exit status 1"}),
                         [](const testing::TestParamInfo<EndingCase>& testCase) {
                           return std::string(testCase.param.what);
                         });

// The document is valid JSON, so the refusal comes from the absent rootBlock and not from parsing.
TEST(DryRunAnswer, RefusesADocumentWithoutBlocks) {
  EXPECT_FALSE(dryrun::answer("1", nullptr, R"({"a": 1})", dryrun::Ending{}));
}

// A submission's dry-run members, and whether they are taken.
struct OptionCase {
  const char* body;
  bool ok;
};

class DryRunOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(DryRunOptions, TakesOnlyWellFormedMembers) {
  dryrun::Setup setup;
  // The body is printed on failure because these cases have an index and no name.
  EXPECT_EQ(static_cast<bool>(dryrun::readOptions(GetParam().body, setup)), GetParam().ok)
      << GetParam().body;
}

// A start is either a station or a full pose of three numbers, not a mix, and an extra member such
// as z is refused. Null is taken for start, battery and failStation, but not for until. Battery is
// refused at -1 and 100.5, until at 0 and 1e300, while an unrelated top-level member such as
// document is passed over.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DryRunOptions,
    testing::Values(OptionCase{R"({"document": {}})", true},
                    OptionCase{R"({"start": {"station": "LM1"}, "battery": 40})", true},
                    OptionCase{R"({"start": {"x": 1, "y": -2.5, "theta": 0}})", true},
                    OptionCase{R"({"start": null, "battery": null, "failStation": null})", true},
                    OptionCase{R"({"until": 0.5, "failStation": "LM2"})", true},
                    OptionCase{R"({"start": {"station": "LM1", "x": 1}})", false},
                    OptionCase{R"({"start": {"x": 1, "y": 2}})", false},
                    OptionCase{R"({"start": {"x": 1, "y": 2, "theta": "0"}})", false},
                    OptionCase{R"({"start": {"x": 1, "y": 2, "theta": 0, "z": 0}})", false},
                    OptionCase{R"({"start": []})", false}, OptionCase{R"({"battery": -1})", false},
                    OptionCase{R"({"battery": 100.5})", false},
                    OptionCase{R"({"until": 0})", false}, OptionCase{R"({"until": null})", false},
                    OptionCase{R"({"until": 1e300})", false},
                    OptionCase{R"({"failStation": ""})", false},
                    OptionCase{R"({"failStation": 2})", false}, OptionCase{"[1]", false}));

TEST(DryRunOptions, KeepsWhatTheyGiveAndWritesEveryConfigMember) {
  dryrun::Setup setup;
  setup.simulatorDir = "sim";
  ASSERT_TRUE(dryrun::readOptions(R"({"until": 60, "failStation": "LM2", "battery": 30})", setup));
  json config = dryrun::configJson(setup, "out/report.json");
  // Map and start were not set and are written as null, not dropped. The 60 of the body equals
  // 60.0 here, since the JSON library compares integers and floating-point numbers by value.
  EXPECT_EQ(config, json({{"simulator", "sim"},
                          {"map", nullptr},
                          {"start", nullptr},
                          {"battery", 30},
                          {"failStation", "LM2"},
                          {"until", 60.0},
                          {"report", "out/report.json"}}));
}

TEST(DryRunStore, KeepsTheNewestFirstUpToItsLimit) {
  dryrun::Store store;
  // Ids count up from 1, so the last is kKept + 5 and the five oldest, 1 to 5, are pushed out.
  // That leaves 6 as the oldest one kept.
  for (std::size_t i = 0; i < dryrun::kKept + 5; ++i) store.add({{"id", store.nextId()}});
  json list = store.list();
  ASSERT_EQ(list.size(), dryrun::kKept);
  EXPECT_EQ(list.front()["id"], std::to_string(dryrun::kKept + 5));
  EXPECT_EQ(list.back()["id"], "6");
  EXPECT_TRUE(store.find("6"));
  EXPECT_FALSE(store.find("5"));
  EXPECT_FALSE(store.find("x"));
}

}  // namespace
