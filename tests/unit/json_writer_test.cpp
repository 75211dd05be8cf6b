/*
 * Checks the exact text the JSON writer gives for single values and for very deep nesting. A table
 * pairs each value with its expected text, covering numbers, string escapes, invalid UTF-8 and key
 * order; a separate test builds arrays and objects hundreds of thousands of levels deep.
 * Comparisons are byte for byte, so a change in spacing, escaping or number format shows up here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "jsontext/writer.hpp"

namespace {

using nlohmann::json;

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  json value;
  std::string expected;
};

class JsonWriter : public testing::TestWithParam<Case> {};

TEST_P(JsonWriter, WritesTheServiceForm) {
  EXPECT_EQ(jsontext::toJson(GetParam().value), GetParam().expected);
}

// 9007199254740993 is 2^53 + 1, which no double can hold, so the literal itself is already ...992.
// The control character string is given its length of 5 because it ends in a zero byte, which
// would otherwise be lost. In the invalid UTF-8 cases each byte gets its own replacement
// character: the two bytes of the truncated sequence give two, the three of the surrogate give
// three.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonWriter,
    testing::Values(
        Case{"null", nullptr, "null"}, Case{"true", true, "true"}, Case{"negative", -5, "-5"},
        Case{"uint64_max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        Case{"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        // Floats: shortest digits that read back, plain notation in [1e-6, 1e21).
        Case{"hundred", 100.0, "100"}, Case{"tenth", 0.1, "0.1"}, Case{"one_and_half", 1.5, "1.5"},
        Case{"e20", 1e20, "100000000000000000000"}, Case{"e21", 1e21, "1e+21"},
        Case{"e21_negative", -1.5e21, "-1.5e+21"}, Case{"e_minus6", 1e-6, "0.000001"},
        Case{"e_minus7", 1e-7, "1e-7"}, Case{"e_minus7_digits", 1.25e-7, "1.25e-7"},
        Case{"e_minus10", 1e-10, "1e-10"}, Case{"e300", 1.5e300, "1.5e+300"},
        Case{"denormal", 5e-324, "5e-324"}, Case{"negative_zero", -0.0, "-0"},
        Case{"beyond_2_53", 9007199254740993.0, "9007199254740992"},
        Case{"third", 1.0 / 3, "0.3333333333333333"},
        Case{"integer_literal", jsontext::integerLiteral("123456789012345678901234567890"),
             "123456789012345678901234567890"},
        // Strings.
        Case{"quote_backslash", "a\"b\\c/d", R"("a\"b\\c/d")"},
        Case{"line_controls", "\n\r\t", R"("\n\r\t")"},
        Case{"other_controls", std::string("\x01\b\f\x1f\0", 5),
             R"("\u0001\u0008\u000c\u001f\u0000")"},
        Case{"html", "<a>&", R"("\u003ca\u003e\u0026")"},
        Case{"line_separators", "\u2028\u2029", R"("\u2028\u2029")"},
        Case{"del_and_non_ascii", "\x7f\u00e9\u4e2d\U0001F600", "\"\x7f\u00e9\u4e2d\U0001F600\""},
        Case{"stray_byte",
             "a\xff"
             "b",
             R"("a\ufffdb")"},
        Case{"truncated_sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
        Case{"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        Case{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        Case{"above_max", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        // Containers: compact, keys in byte order at every depth.
        Case{"object_sorted", json{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"z", 5}},
             "{\"B\":3,\"a\":2,\"b\":1,\"z\":5,\"\u00e9\":4}"},
        Case{"nested",
             json{{"y", json::array({json::object(), json{{"d", 1}, {"c", "<"}}})}, {"x", nullptr}},
             R"({"x":null,"y":[{},{"c":"\u003c","d":1}]})"},
        Case{"empty_array", json::array(), "[]"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace

namespace {

/// A client controls how deeply the args of a run request nest, up to the body limit; writing
/// them must not take stack in proportion.
TEST(JsonWriter, WritesDeepNestingWithoutRecursion) {
  constexpr int kDepth = 300'000;  // a 600 KB body; the recursive writer overflowed at this depth
  json array = json::array(), object = json::object();
  // Starts at 1 because the empty innermost array and object are a level already.
  for (int i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // Moved, not copied: a copy would duplicate the whole nest built so far on every round.
    outer.push_back(std::move(array));
    array = std::move(outer);
    json wrapper = json::object();
    wrapper["a"] = std::move(object);
    object = std::move(wrapper);
  }
  EXPECT_EQ(jsontext::toJson(array), std::string(kDepth, '[') + std::string(kDepth, ']'));
  // The innermost object is {}; each of the other kDepth - 1 adds one opening with its key and one
  // closing brace.
  std::string expected;
  for (int i = 1; i < kDepth; ++i) expected += "{\"a\":";
  expected += "{}" + std::string(kDepth - 1, '}');
  EXPECT_EQ(jsontext::toJson(object), expected);
}

}  // namespace
