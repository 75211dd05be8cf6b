/*
 * Checks the reader that walks the top-level members of one JSON object and hands each wanted one
 * to a callback. The helper read drives it: values come back as JSON text written by the writer,
 * and the outcome as an error text that is empty on success, so most checks are plain string
 * comparisons. The cases cover order, filtering, number and byte fidelity, early stops, what
 * counts as one object, and the depth limit. The last test covers the key comparison, which stands
 * apart from the reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

bool every(std::string_view) { return true; }

/// Reads text, collecting each wanted member as (key, value written back as JSON). Returns the
/// failure's text, or an empty text.
std::string read(std::string_view text, bool wholeText, Members* members = nullptr,
                 const jsontext::KeyFilter& wanted = every) {
  auto read = jsontext::readObject(text, wholeText, wanted,
                                   [&](std::string_view key, nlohmann::json value) {
                                     // Without a list the members are still read and handed on,
                                     // just not collected.
                                     if (members)
                                       members->emplace_back(key, jsontext::toJson(value));
                                     // An empty result tells the reader to go on to the next
                                     // member.
                                     return result::Result<void>();
                                   });
  // Success and an empty error text must go together, because the callers see only the text.
  EXPECT_EQ(read.ok(), read.error().empty());
  return read.error();
}

TEST(JsonReader, HandsOnMembersInDocumentOrder) {
  Members members;
  // The key b comes twice and both are handed on, not merged. Inside c the keys come out as d, e
  // because the writer sorts them.
  ASSERT_EQ(read(R"( {"b":1,"a":[1,{"x":null}],"c":{"e":"f","d":[]},"b":true} )", true, &members),
            "");
  EXPECT_EQ(
      members,
      (Members{
          {"b", "1"}, {"a", R"([1,{"x":null}])"}, {"c", R"({"d":[],"e":"f"})"}, {"b", "true"}}));
}

TEST(JsonReader, SkipsMembersThatAreNotWanted) {
  Members members;
  // The filter applies to top-level keys only: w1 and w2 match it but lie inside the unwanted a,
  // so they are not handed on.
  auto wanted = [](std::string_view key) { return key.starts_with("w"); };
  ASSERT_EQ(read(R"({"a":{"w1":[{"w2":1}],"b":{}},"w3":[{"a":2}],"c":[[],{}],"w4":"x","d":5})",
                 true, &members, wanted),
            "");
  EXPECT_EQ(members, (Members{{"w3", R"([{"a":2}])"}, {"w4", "\"x\""}}));
  // A skipped member must still be valid JSON: the trailing comma inside a fails the read.
  EXPECT_NE(read(R"({"a":{"b":[1,}]},"w":1})", true, &members, wanted), "");
}

TEST(JsonReader, KeepsTheDigitsOfIntegersBeyond64Bits) {
  Members members;
  // 18446744073709551615 is the largest unsigned 64-bit integer; the two numbers before it would
  // lose digits as doubles. Fractions do go through double, so 2.50 comes back as 2.5.
  ASSERT_EQ(read(R"({"big":123456789012345678901234567890,"neg":-98765432109876543210,)"
                 R"("max":18446744073709551615,"float":1.5e300,"fraction":2.50})",
                 true, &members),
            "");
  EXPECT_EQ(members, (Members{{"big", "123456789012345678901234567890"},
                              {"neg", "-98765432109876543210"},
                              {"max", "18446744073709551615"},
                              {"float", "1.5e+300"},
                              {"fraction", "2.5"}}));
}

TEST(JsonReader, ReadsStrayBytesAsReplacementCharacters) {
  Members members;
  // 0xE9 opens a three-byte UTF-8 sequence, but z does not continue it: one replacement character
  // stands for the byte and the z survives.
  ASSERT_EQ(read("{\"k\xff\":\"a\xe9z\"}", true, &members), "");
  EXPECT_EQ(members, (Members{{"k\uFFFD", "\"a\uFFFDz\""}}));
}

TEST(JsonReader, StopsAtTheErrorAMemberReturns) {
  int seen = 0;
  auto read = jsontext::readObject(
      R"({"a":1,"b":2,"c":3})", true, every, [&](std::string_view key, const nlohmann::json&) {
        ++seen;
        return key == "b" ? result::Result<void>(result::fail("b: no")) : result::Result<void>();
      });
  EXPECT_FALSE(read);
  EXPECT_EQ(read.error(), "b: no");
  // Only a and b were handed on; the error at b kept c from the callback.
  EXPECT_EQ(seen, 2);
}

struct TextCase {
  const char* text;
  // Whether text after the object is an error: "{} x" is refused with true and accepted with
  // false.
  bool wholeText;
  bool accepted;
};

class JsonReaderText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonReaderText, AcceptsOnlyOneObject) {
  std::string error = read(GetParam().text, GetParam().wholeText);
  EXPECT_EQ(error.empty(), GetParam().accepted) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReaderText,
    testing::Values(TextCase{"{}", true, true}, TextCase{" {\"a\":1} \n", true, true},
                    TextCase{"{} x", true, false}, TextCase{"{} x", false, true},
                    TextCase{"{}{}", true, false}, TextCase{"", true, false},
                    TextCase{"", false, false}, TextCase{"  ", false, false},
                    TextCase{"[]", true, false}, TextCase{"null", false, false},
                    TextCase{"5", true, false}, TextCase{"\"x\"", true, false},
                    TextCase{"{\"a\":1", false, false}, TextCase{"{\"a\" 1}", false, false},
                    TextCase{"x{}", false, false}));

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int levels) {  // the top object and levels - 1 arrays in member "w"
    // For example, 3 levels give {"w":[[]]}.
    return "{\"w\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  Members members;
  EXPECT_EQ(read(nested(jsontext::kMaxDepth), true, &members), "");
  // The deepest nesting allowed is also handed on, not merely tolerated.
  EXPECT_EQ(members.size(), 1u);
  std::string tooDeep = "nested deeper than " + std::to_string(jsontext::kMaxDepth) + " levels";
  EXPECT_EQ(read(nested(jsontext::kMaxDepth + 1), true), tooDeep);
  auto none = [](std::string_view) { return false; };  // skipped members count too
  EXPECT_EQ(read(nested(jsontext::kMaxDepth + 1), true, nullptr, none), tooDeep);
  // Refused as soon as the limit is passed: an unclosed 64 MiB of brackets costs nothing.
  EXPECT_EQ(read("{\"w\":" + std::string(64 << 20, '['), false), tooDeep);
}

TEST(JsonReader, ErrorTextSaysWhatWentWrong) {
  EXPECT_EQ(read("[1]", true), "not a JSON object");
  std::string error = read("{\"a\":}", true);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  // The JSON library starts its exception texts with this tag, which must not reach the caller.
  EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
}

TEST(KeyMatches, IgnoresAsciiLetterCaseOnly) {
  EXPECT_TRUE(jsontext::keyMatches("status", "status"));
  EXPECT_TRUE(jsontext::keyMatches("STATUS", "status"));
  EXPECT_TRUE(jsontext::keyMatches("BlockNavigation", "blockNavigation"));
  EXPECT_FALSE(jsontext::keyMatches("status ", "status"));
  EXPECT_FALSE(jsontext::keyMatches("stat", "status"));
  // @ and ` differ only in the bit that separates upper from lower case letters, so a comparison
  // that ignores that bit everywhere would wrongly match them.
  EXPECT_FALSE(jsontext::keyMatches("st@tus", "st`tus"));
}

}  // namespace
