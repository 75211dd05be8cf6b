/*
 * Pins down which JSON bodies my_server::decodeRunRequest takes as a run request and which file
 * labels my_server::labelMatches accepts. Accepted bodies are compared by file name and by their
 * arguments written back as JSON, so changes in number form show up; rejected ones must carry a
 * non-empty error.
 */
#include <gtest/gtest.h>

#include "jsontext/writer.hpp"
#include "my_server/run.hpp"

namespace {

struct Accepted {
  const char* name;
  const char* body;
  std::string fileName;
  std::string args;  ///< As written into the run configuration.
};

class RunRequestAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(RunRequestAccepted, Decodes) {
  auto request = my_server::decodeRunRequest(GetParam().body);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->FileName, GetParam().fileName);
  EXPECT_EQ(jsontext::toJson(request->Args), GetParam().args);
}

// A missing args becomes {} while an explicit null stays null, and a missing or null filename
// becomes the empty string. 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers
// must keep their digits, whereas 1.0 and 1e2 shorten to 1 and 100.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RunRequestAccepted,
    testing::Values(
        Accepted{"filename_only", R"({"filename":"a.json"})", "a.json", "{}"},
        Accepted{"any_letter_case", R"({"FileName":"a","ARGS":{"x":1}})", "a", R"({"x":1})"},
        Accepted{"null_args", R"({"filename":"a","args":null})", "a", "null"},
        Accepted{"null_filename", R"({"filename":null})", "", "{}"},
        Accepted{"other_members_ignored", R"({"task":5,"filename":"a"})", "a", "{}"},
        Accepted{"text_after_the_value_ignored", R"({"filename":"a"} ]garbage)", "a", "{}"},
        Accepted{"later_member_wins", R"({"filename":"a","FILENAME":"b"})", "b", "{}"},
        Accepted{"numbers",
                 R"({"args":{"n":[100,1.0,1e2,0.1,9007199254740993,1e21,1e-7,-0.0,)"
                 R"(123456789012345678901234567890]}})",
                 "",
                 R"({"n":[100,1,100,0.1,9007199254740993,1e+21,1e-7,-0,)"
                 R"(123456789012345678901234567890]})"}),
    [](const auto& test) { return std::string(test.param.name); });

class RunRequestRejected : public testing::TestWithParam<const char*> {};

TEST_P(RunRequestRejected, IsInvalid) {
  auto request = my_server::decodeRunRequest(GetParam());
  EXPECT_FALSE(request);
  EXPECT_NE(request.error(), "");
}

// The last body lacks its closing brace: text after a complete value is tolerated, an incomplete
// value is not.
INSTANTIATE_TEST_SUITE_P(Bodies, RunRequestRejected,
                         testing::Values("", "   ", "not json", "[]", "null", "\"a.json\"",
                                         R"({"filename":5})", R"({"filename":["a"]})",
                                         R"({"args":[]})", R"({"args":"x"})", R"({"args":1})",
                                         R"({"filename":"a")"));

// The run may be empty, as in task-.json, and may itself contain .json, so a match cannot stop at
// the first suffix found.
TEST(LabelMatches, StarMatchesAnyRunWithoutSlash) {
  for (const char* label : {"/tmp/task-current.json", "/tmp/task-.json", "/tmp/task-*.json",
                            "/tmp/task-a b.json", "/tmp/task-.json.json"}) {
    EXPECT_TRUE(my_server::labelMatches(label)) << label;
  }
  // The pattern covers the whole label, is case-sensitive and does not fold a doubled slash.
  for (const char* label :
       {"/tmp/mytask.json", "/tmp/task-a/b.json", "/tmp/task-x.json.bak", "tmp/task-x.json",
        "/tmp/task.json", "/tmp/task-json", "", "/tmp//task-x.json", "/TMP/task-x.json"}) {
    EXPECT_FALSE(my_server::labelMatches(label)) << label;
  }
}

}  // namespace
