/*
 * Checks how secretfile::readLines splits a file into lines and which files it refuses. Each test
 * works in a directory of its own, puts a file of a chosen text, mode or kind there, and compares
 * the lines returned or looks for the reason in the error.
 */
#include "secretfile/secret_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class SecretFileTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = testdir::make("secret"); }
  void TearDown() override { testdir::remove(dir_); }
  // Each call writes the same path, so a later one replaces the text and mode of the one before.
  fs::path write(const std::string& text, mode_t mode = 0600) {
    fs::path file = dir_ / "secret";
    std::ofstream(file, std::ios::binary) << text;
    // Sets the mode exactly, whereas the mode at creation is subject to the umask. The stream is a
    // temporary, so the text is already written and the file closed.
    chmod(file.c_str(), mode);
    return file;
  }
  fs::path dir_;
};

TEST_F(SecretFileTest, GivesTheLinesWithoutTheirEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"token", {"token"}},
           {"token\n", {"token"}},
           {"user\r\npassword\r\n", {"user", "password"}},
           {"a\n\nb", {"a", "", "b"}},
       }) {
    auto read = secretfile::readLines(write(c.text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.lines) << c.text;
  }
}

TEST_F(SecretFileTest, RefusesWhatOthersMayReadOrWhatIsNoPlainFile) {
  struct Case {
    const char* name;
    // Called in the loop just before the read: several cases share one path, so making them all up
    // front would leave only the last.
    std::function<fs::path()> make;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"group may read", [&] { return write("t", 0640); }, "mode 0640 lets others"},
           {"others may write", [&] { return write("t", 0602); }, "mode 0602 lets others"},
           {"too long", [&] { return write(std::string(secretfile::kMaxBytes + 1, 't')); },
            "longer than a secret can be"},
           {"fifo",
            [&] {
              // Nothing opens the other end, so a plain blocking open for reading would hang the
              // test instead of failing it.
              fs::path fifo = dir_ / "fifo";
              mkfifo(fifo.c_str(), 0600);
              return fifo;
            },
            "not a regular file"},
           {"directory", [&] { return dir_; }, "not a regular file"},
           {"missing", [&] { return dir_ / "none"; }, "open "},
       }) {
    fs::path path = c.make();
    auto read = secretfile::readLines(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.why), std::string::npos) << c.name << ": " << read.error();
    EXPECT_NE(read.error().find(path.string()), std::string::npos) << c.name;
  }
}

TEST_F(SecretFileTest, WithAnOwnerRefusesAFileOfAnotherUser) {
  fs::path file = write("t");
  // Expecting a uid that is not the file's stands in for a file of another user, which would take
  // root to make.
  auto read = secretfile::readLines(file, geteuid() + 1);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("owned by uid " + std::to_string(geteuid())), std::string::npos)
      << read.error();
  EXPECT_TRUE(secretfile::readLines(file, geteuid()));
}

}  // namespace
