/*
 * Checks that recording::setOwnLog takes a status line's log only from that line.
 * sollet::decodeStatusLine fills a report from a line on top of an earlier one, so the merged
 * report alone does not tell whose log it holds. Each case decodes its line both ways, then gives
 * setOwnLog the merged report and the line.
 */
#include "recording/task_recorder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct OwnLogCase {
  const char* name;
  std::string_view line;
  std::optional<std::string> log;
};

class OwnLogTest : public testing::TestWithParam<OwnLogCase> {};

// The own log is what decoding the line alone gives (not empty), whatever an earlier report left.
TEST_P(OwnLogTest, IsTheLogTheLineItselfCarries) {
  const OwnLogCase& c = GetParam();
  auto merged = sollet::decodeStatusLine(c.line, {"9", 1, "carried over"});
  ASSERT_TRUE(merged) << merged.error();
  auto alone = sollet::decodeStatusLine(c.line, {});
  ASSERT_TRUE(alone) << alone.error();
  // Checks the table before the code under test: the expected log must be what decoding the line
  // from an empty report yields, with an empty log counted as none.
  ASSERT_EQ(alone->Log.empty() ? std::nullopt : std::optional(alone->Log), c.log) << "the table";
  // Starts from an old value, so a line without a log of its own passes only if setOwnLog clears
  // it.
  std::optional<std::string> log = "from the entry's last report";
  recording::setOwnLog(log, *merged, c.line);
  EXPECT_EQ(log, c.log);
}

// Searching the line for the word log would go wrong both ways: it stands inside a string value,
// in a nested object and in a longer name without being the line's log, while an escaped or
// differently cased key is one. A null after a text does not undo it, so "a" remains.
INSTANTIATE_TEST_SUITE_P(
    Lines, OwnLogTest,
    testing::Values(OwnLogCase{"own", R"({"blockNavigation":"0.1","status":1,"log":"hi"})", "hi"},
                    OwnLogCase{"none", R"({"blockNavigation":"0.1","status":1})", std::nullopt},
                    OwnLogCase{"null", R"({"status":1,"log":null})", std::nullopt},
                    OwnLogCase{"empty", R"({"status":1,"log":""})", std::nullopt},
                    OwnLogCase{"any_case", R"({"status":1,"LoG":"upper"})", "upper"},
                    OwnLogCase{"escaped_key", R"({"status":1,"l\u006fg":"escaped"})", "escaped"},
                    OwnLogCase{"escaped_other_key", R"({"st\u0061tus":1})", std::nullopt},
                    OwnLogCase{"in_a_string", R"({"blockNavigation":"\",\"log\":\"x","status":1})",
                               std::nullopt},
                    OwnLogCase{"nested", R"({"x":{"log":"inner"},"status":1})", std::nullopt},
                    OwnLogCase{"after_an_array",
                               R"({"x":["log",{"log":1}],"status":1,"log":"after"})", "after"},
                    OwnLogCase{"null_after_text", R"({"log":"a","status":1,"log":null})", "a"},
                    OwnLogCase{"spaced", " { \"log\" :\t\"spaced\" , \"status\" : 1 } ", "spaced"},
                    OwnLogCase{"escapes_in_it", R"({"log":"x\"y\\","status":1})", "x\"y\\"},
                    OwnLogCase{"longer_name", R"({"status":1,"logs":"no"})", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
