/*
 * Checks that an example is read by name from an open directory, and that anything but a regular
 * file of bounded size is refused. The parameterized cases each put something else under the name
 * x.json, then hand the reader the directory's descriptor and that name. A refusal gives the name
 * followed by the reason, and the tests compare it whole.
 */
#include "api/examples.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using api::readExampleAt;

constexpr const char* kText = "{\"rootBlock\": {}}\n";

void writeFile(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // anything reads it.
  std::ofstream(path, std::ios::binary) << text;
}

struct ReadCase {
  const char* name;
  /// Puts what is read as "x.json" into dir; outside is a directory beside it.
  std::function<void(const fs::path& dir, const fs::path& outside)> make;
  /// What the refusal says, in part; empty when the file's text is served.
  std::string why;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadExampleTest : public testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override {
    base_ = testdir::make("examples");
    fs::create_directory(base_ / "examples");
    fs::create_directory(base_ / "outside");
    // Holds the same text as a good file, so following a link to it would look like a plain
    // success where the case demands a refusal.
    writeFile(base_ / "outside" / "secret.json", kText);
  }
  void TearDown() override { testdir::remove(base_); }
  fs::path base_;
};

// What is opened is what the checks judge: each of these stands where a listed file was.
TEST_P(ReadExampleTest, ServesOnlyARegularFileOfTheDirectoryAsLargeAsItSays) {
  const ReadCase& c = GetParam();
  fs::path dir = base_ / "examples";
  c.make(dir, base_ / "outside");
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // The descriptor is closed before the checks, as a failed ASSERT returns from the test at once.
  auto text = readExampleAt(dirFd, "x.json");
  ::close(dirFd);
  if (c.why.empty()) {
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, kText);
  } else {
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), "x.json: " + c.why);
  }
}

// The FIFO case also guards against hanging: by default, opening a FIFO for reading blocks until a
// writer comes, and here none does.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadExampleTest,
    testing::Values(
        ReadCase{"RegularFile", [](auto& dir, auto&) { writeFile(dir / "x.json", kText); }, ""},
        ReadCase{"LinkOutOfTheDirectory",
                 [](auto& dir, auto& outside) {
                   fs::create_symlink(outside / "secret.json", dir / "x.json");
                 },
                 "a link"},
        ReadCase{"LinkToTheEnvironment",
                 [](auto& dir, auto&) { fs::create_symlink("/proc/self/environ", dir / "x.json"); },
                 "a link"},
        ReadCase{"LinkWithinTheDirectory",
                 [](auto& dir, auto&) {
                   // A link is refused even when its target lies in the same directory.
                   writeFile(dir / "y.json", kText);
                   fs::create_symlink("y.json", dir / "x.json");
                 },
                 "a link"},
        ReadCase{"FifoNobodyWritesTo",
                 [](auto& dir, auto&) { ASSERT_EQ(::mkfifo((dir / "x.json").c_str(), 0600), 0); },
                 "not a regular file"},
        ReadCase{"Directory", [](auto& dir, auto&) { fs::create_directory(dir / "x.json"); },
                 "not a regular file"},
        ReadCase{"LargerThanATaskDocument",
                 [](auto& dir, auto&) {
                   writeFile(dir / "x.json", "");
                   // Grows the file to one byte over the limit without writing 16 MiB of content.
                   fs::resize_file(dir / "x.json", events::kMaxDocumentBytes + 1);
                 },
                 "larger than the 16 MiB a task document may have"},
        ReadCase{"Missing", [](auto&, auto&) {}, "open: No such file or directory"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ReadExampleAt, RefusesAFileThatGivesMoreThanItsSize) {
  // The files of /proc say they hold nothing and give what they hold when read.
  int dirFd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // A stated size of 0 is within the size limit, so the refusal has to come from reading on past
  // that size.
  auto text = readExampleAt(dirFd, "cmdline");
  ::close(dirFd);
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error(), "cmdline: it gives more than its size of 0 bytes");
}

}  // namespace
