/*
 * Tests the index that turns a navigation, the ids of nested blocks joined by dots, into the names
 * of those blocks. The lookup cases share one index, built once from the document below, while the
 * other tests cover the text form of an id, documents that must be refused and an index that was
 * never built. Since an id may itself contain a dot, much of the table is about where one id ends
 * and the next begins.
 */
#include "events/block_index.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using events::BlockIndex;
using events::BlockPath;
using std::nullopt;

// Two labels under the top block, nesting below both, ids of several JSON types, a disabled block
// that shares its id with a later sibling, and a block without a name.
constexpr const char* kDocument = R"({
  "taskVariables": [],
  "rootBlock": {"id": 0, "name": "root", "blockType": "RootBp", "children": {
    "default": [
      {"id": 1, "name": "first", "blockType": "X"},
      {"id": 2, "name": "loop", "blockType": "WhileBp", "children": {
        "body": [{"id": 3, "name": "inner", "blockType": "X"}]}},
      {"id": 4, "name": "off", "blockType": "X", "disabled": true},
      {"id": 4, "name": "on", "blockType": "X"}
    ],
    "else": [
      {"id": "b7", "name": "text id", "blockType": "IfBp", "children": {
        "then": [{"id": 1.5, "name": "dotted", "blockType": "X", "children": {
          "body": [{"id": 9, "name": "below dotted", "blockType": "X"}]}}]}},
      {"id": 12345678901234567890123, "name": "huge", "blockType": "X"},
      {"id": true, "name": "yes", "blockType": "X"},
      {"id": 5, "blockType": "X"},
      {"id": 1e16, "name": "float e16", "blockType": "X"},
      {"id": 3.0, "name": "float three", "blockType": "X"}
    ]
  }}
})";

// In `expected`, nullopt stands for a step that has no name to give. GoogleTest finds PrintTo
// through the type of its argument and prints the case name on failure.
struct Case {
  const char* name;
  const char* navigation;
  BlockPath expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class BlockPathLookup : public testing::TestWithParam<Case> {
 protected:
  // Runs once before the suite's first test, so the index has to be static and the tests may only
  // read it.
  static void SetUpTestSuite() {
    auto built = BlockIndex::build(kDocument);
    ASSERT_TRUE(built) << built.error();
    index_ = std::move(*built);
  }
  static BlockIndex index_;
};

BlockIndex BlockPathLookup::index_;

TEST_P(BlockPathLookup, GivesNamesAlongTheNavigation) {
  EXPECT_EQ(index_.path(GetParam().navigation), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPathLookup,
    testing::Values(
        Case{"top_block", "0", {"root"}}, Case{"first_label", "0.1", {"root", "first"}},
        Case{"nested", "0.2.3", {"root", "loop", "inner"}},
        Case{"second_label", "0.b7", {"root", "text id"}},
        Case{"id_with_a_dot", "0.b7.1.5", {"root", "text id", "dotted"}},
        Case{"below_an_id_with_a_dot", "0.b7.1.5.9", {"root", "text id", "dotted", "below dotted"}},
        Case{"disabled_block_is_skipped", "0.4", {"root", "on"}},
        Case{"integer_beyond_64_bits", "0.12345678901234567890123", {"root", "huge"}},
        Case{"boolean_as_python_writes_it", "0.True", {"root", "yes"}},
        Case{"float_exponent_as_python_writes_it", "0.1e+16", {"root", "float e16"}},
        Case{"whole_float_as_python_writes_it", "0.3.0", {"root", "float three"}},
        // "2" names a block before "2.0" is tried: the shortest id that fits is taken.
        Case{"shortest_id_first", "0.2.0", {"root", "loop", nullopt}},
        Case{"block_without_name", "0.5", {"root", nullopt}},
        Case{"unknown_id", "0.99", {"root", nullopt}},
        Case{"below_unknown_id", "0.99.3.4", {"root", nullopt, nullopt, nullopt}},
        Case{"child_of_another_parent", "0.3", {"root", nullopt}},
        Case{"unknown_top_block", "1.2", {nullopt, nullopt}}, Case{"empty_navigation", "", {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Floats keep a ".0" and change to exponent form at 1e16 and below 0.0001, hence the values on
// either side of the lower limit. An array has no id text.
TEST(BlockIndex, IdTextIsWhatPythonStrGives) {
  struct IdCase {
    nlohmann::json id;
    std::optional<std::string> text;
  } cases[] = {
      {7, "7"},
      {-3, "-3"},
      {"a.b", "a.b"},
      {false, "False"},
      {nullptr, "None"},
      {0.5, "0.5"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {nlohmann::json::array({1}), nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockIndex::idText(c.id), c.text) << c.id.dump();
}

TEST(BlockIndex, RefusesDocumentsWithoutATopBlock) {
  // In turn: no text, no object at the top, a top block that is no object, a key in other case,
  // and a missing closing brace.
  for (const char* document : {"", "[]", R"({"rootBlock": 3})", R"({"RootBlock": {"id": 0}})",
                               R"({"rootBlock": {"id": 0})"}) {
    EXPECT_FALSE(BlockIndex::build(document)) << document;
  }
}

// A default-constructed index still answers with one nullopt for each piece of the navigation, not
// with an empty path.
TEST(BlockIndex, EmptyIndexResolvesNothing) {
  EXPECT_EQ(BlockIndex().path("0.1"), (BlockPath{nullopt, nullopt}));
}

}  // namespace
