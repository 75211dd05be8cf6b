/*
 * Tests reading a token from a file, comparing two secrets, and the guard that refuses HTTP
 * requests without the token. The file tests share a fixture that makes a temporary directory and
 * removes it again, and they write real files there because owner, mode and file type matter as
 * much as the text. Token texts and guard requests are tables in which a row gives the input and
 * the expected outcome.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The process id in the directory name keeps test processes that run at the same time apart.
// Within one process the tests run one after another, and TearDown clears the directory for the
// next.
class TokenFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("auth_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "token").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text,
             fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. Binary mode keeps "\r\n" and "\n" as given.
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, mode);
  }

  fs::path dir_;
  std::string path_;
};

struct TextCase {
  const char* name;
  std::string text;
  std::string token;  ///< What is read, or empty when the file is refused.
};

class TokenText : public TokenFile, public testing::WithParamInterface<TextCase> {};

TEST_P(TokenText, IsTheFilesOneLine) {
  write(GetParam().text);
  // The second argument is the uid that must own the file; here it is the owner's own, so only the
  // text decides.
  auto token = auth::readTokenFile(path_, geteuid());
  if (GetParam().token.empty()) {
    // ASSERT, not EXPECT: error() below is read only when there is no token.
    ASSERT_FALSE(token) << *token;
    EXPECT_TRUE(token.error().starts_with(path_ + ": ")) << token.error();
  } else {
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, GetParam().token);
  }
}

// One final line ending, "\n" or "\r\n", is dropped. "abc\n\n" is refused because a line feed is
// still left after that, and a text with nothing left is refused as well. The names become part of
// the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, TokenText,
                         testing::Values(TextCase{"bare", "s3cr3t-Token_1", "s3cr3t-Token_1"},
                                         TextCase{"final_line_feed", "abc\n", "abc"},
                                         TextCase{"final_crlf", "abc\r\n", "abc"},
                                         TextCase{"empty", "", ""},
                                         TextCase{"line_feed_alone", "\n", ""},
                                         TextCase{"two_lines", "abc\ndef\n", ""},
                                         TextCase{"two_final_line_feeds", "abc\n\n", ""},
                                         TextCase{"inner_space", "ab c", ""},
                                         TextCase{"too_long", std::string(5000, 'a'), ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(TokenFile, MustBeARegularFileOfTheServicesUserThatNoOneElseMayRead) {
  write("abc\n");
  EXPECT_TRUE(auth::readTokenFile(path_, geteuid()));
  fs::permissions(path_, fs::perms::owner_read);
  EXPECT_TRUE(auth::readTokenFile(path_, geteuid()));  // 0400 is stricter still

  // Asking for the next uid makes the owner wrong without a chown, which would need root. The
  // message must name the uid that owns the file, not the one asked for.
  auto other = auth::readTokenFile(path_, geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("owned by uid " + std::to_string(geteuid())), std::string::npos)
      << other.error();

  // Each bit is added alone to 0600, giving 0640, 0604, 0620 and 0601, so a check that forgets one
  // of them fails here.
  for (auto loose : {fs::perms::group_read, fs::perms::others_read, fs::perms::group_write,
                     fs::perms::others_exec}) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | loose);
    auto token = auth::readTokenFile(path_, geteuid());
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().find("make it 0600 or stricter"), std::string::npos) << token.error();
  }

  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // refused at once, not waited on
  auto fifo = auth::readTokenFile((dir_ / "fifo").string(), geteuid());
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();

  auto missing = auth::readTokenFile((dir_ / "missing").string(), geteuid());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open ")) << missing.error();
}

TEST(SameSecret, IsEqualityOfTheWholeText) {
  EXPECT_TRUE(auth::sameSecret("abc", "abc"));
  EXPECT_TRUE(auth::sameSecret("", ""));
  // In turn: last byte differs, first byte differs, a prefix, one byte too many, nothing, other
  // case.
  for (const char* given : {"abd", "xbc", "ab", "abcd", "", "ABC"}) {
    EXPECT_FALSE(auth::sameSecret(given, "abc")) << given;
  }
  // The explicit lengths keep the NUL in the view. A comparison that stops at a NUL would take the
  // first for equal; the second has the right length but ends in another byte.
  EXPECT_FALSE(auth::sameSecret(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(auth::sameSecret(std::string_view("ab\0", 3), "abc"));
}

/// A request for target with the given Authorization header, if any.
my_server::Request request(std::string target, const char* authorization) {
  my_server::Request r;
  r.message.method(http::verb::get);
  r.message.target(target);
  // Null leaves the field out, which differs from sending it empty.
  if (authorization) r.message.set(http::field::authorization, authorization);
  return r;
}

struct GuardCase {
  const char* name;
  const char* target;
  const char* authorization;  ///< null: none sent
  bool refused;
};

class Guard : public testing::TestWithParam<GuardCase> {};

// The guard returns nothing for a request it lets through and the finished reply for one it
// refuses. The reply's message text is left free, but the JSON around it is fixed and the token
// must not appear in it.
TEST_P(Guard, LetsThroughTheTokenAndTheOpenPathsAlone) {
  auto guard = auth::tokenGuard("s3cret", {"/", "/app.js"});
  auto refused = guard(request(GetParam().target, GetParam().authorization));
  ASSERT_EQ(bool(refused), GetParam().refused);
  // A request let through has no reply to look at.
  if (!refused) return;
  EXPECT_EQ(refused->result(), http::status::unauthorized);
  EXPECT_EQ((*refused)[http::field::www_authenticate], "Bearer");
  EXPECT_EQ((*refused)[http::field::content_type], "application/json");
  EXPECT_TRUE(refused->body().starts_with("{\"code\":401,\"message\":\"")) << refused->body();
  EXPECT_TRUE(refused->body().ends_with("\",\"status\":\"error\"}\n")) << refused->body();
  EXPECT_EQ(refused->body().find("s3cret"), std::string::npos);
}

// The wrong tokens are one byte short and one byte long, so matching only a prefix would fail. The
// scheme may be in any case but must be there. Open paths match whole, after the query is cut off:
// "/app.js?v=1" is open even with a wrong token, "/app.js/x" is not.
INSTANTIATE_TEST_SUITE_P(
    Requests, Guard,
    testing::Values(GuardCase{"right_token", "/runTask", "Bearer s3cret", false},
                    GuardCase{"scheme_in_any_case", "/pause", "bEARER s3cret", false},
                    GuardCase{"none", "/runTask", nullptr, true},
                    GuardCase{"wrong_token", "/runTask", "Bearer s3cre", true},
                    GuardCase{"longer_token", "/runTask", "Bearer s3crets", true},
                    GuardCase{"empty_token", "/runTask", "Bearer ", true},
                    GuardCase{"token_without_scheme", "/runTask", "s3cret", true},
                    GuardCase{"other_scheme", "/runTask", "Basic s3cret", true},
                    GuardCase{"api", "/api/tasks?limit=1", nullptr, true},
                    GuardCase{"unknown_path", "/nowhere", nullptr, true},
                    GuardCase{"open_path", "/", nullptr, false},
                    GuardCase{"open_path_with_query", "/app.js?v=1", "Bearer wrong", false},
                    GuardCase{"below_an_open_path", "/app.js/x", nullptr, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
