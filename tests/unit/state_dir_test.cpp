/*
 * Checks where statedir places its state directory and which permissions its directories and files
 * get. The first part varies the environment and the usability of the system directory, then
 * compares the chosen path. The second works in a scratch directory under a cleared umask and
 * reads the mode bits back. EnvVar and the PrivatePlaces fixture put the process-wide settings
 * they change back afterwards.
 */
#include "statedir/state_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

/// Sets or clears an environment variable for the test's lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer hold once the variable is
    // changed.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was unset is removed again, not set to empty, which a program can tell
    // apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  const char* what;
  bool systemUsable;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> expected;  ///< nothing: fails; "<system>": the system directory
};

class DefaultStateDir : public ::testing::TestWithParam<Case> {};

TEST_P(DefaultStateDir, TakesTheFirstUsablePlace) {
  const Case& c = GetParam();
  fs::path base = fs::path(::testing::TempDir()) / ("state_dir_test_" + std::to_string(::getpid()));
  // The cases share this path within one process, so a leftover regular file named lib would make
  // the next system directory unusable.
  fs::remove_all(base);
  fs::create_directories(base);
  fs::path system = base / "lib" / "dorvane";
  if (!c.systemUsable) {
    // A regular file where the system directory's parent should be: it cannot be created.
    std::ofstream(base / "lib") << "not a directory";
  }
  // As scoped objects these restore the environment even when an ASSERT below returns early.
  EnvVar xdg("XDG_STATE_HOME", c.xdg);
  EnvVar home("HOME", c.home);

  auto found = statedir::defaultStateDir(system);
  if (!c.expected) {
    EXPECT_FALSE(found) << c.what;
  } else {
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    EXPECT_EQ(*found, *c.expected == "<system>" ? system : fs::path(*c.expected)) << c.what;
  }
  fs::remove_all(base);
}

// The order is system directory, XDG_STATE_HOME, then HOME. A relative XDG_STATE_HOME counts as
// unset, so rel falls through to /h/.local/state/dorvane.
INSTANTIATE_TEST_SUITE_P(
    Places, DefaultStateDir,
    ::testing::Values(Case{"system directory created", true, "/x", "/h", "<system>"},
                      Case{"XDG_STATE_HOME next", false, "/x", "/h", "/x/dorvane"},
                      Case{"a relative XDG_STATE_HOME is ignored", false, "rel", "/h",
                           "/h/.local/state/dorvane"},
                      Case{"HOME last", false, std::nullopt, "/h", "/h/.local/state/dorvane"},
                      Case{"nothing usable", false, std::nullopt, std::nullopt, std::nullopt}));

/// The mode bits of path, not following a link.
unsigned modeOf(const fs::path& path) {
  // Zeroed first, so a failed lstat yields mode 0 and matches none of the expected modes.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  return info.st_mode & 07777;
}

/// A fresh directory of the test's own, removed at its end.
class PrivatePlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) / ("private_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    // With a umask of 0, the 0700 and 0600 expected below have to come from the modes the code
    // itself asks for.
    oldMask_ = ::umask(0);  // what the service must not rely on: a permissive umask
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(base_);
  }
  fs::path base_;
  mode_t oldMask_ = 0;
};

TEST_F(PrivatePlaces, DirectoriesMadeAreTheOwnersAloneAndExistingOnesKeepTheirMode) {
  // Set explicitly, since the mode of the fresh directory depends on the umask the tests were
  // started with.
  fs::permissions(base_, fs::perms(0755));
  ASSERT_TRUE(statedir::makePrivateDirectories(base_ / "a" / "b"));
  // The intermediate directory is checked too, as it is created along the way and must be just as
  // private.
  EXPECT_EQ(modeOf(base_ / "a"), 0700u);
  EXPECT_EQ(modeOf(base_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(base_), 0755u);
  EXPECT_TRUE(statedir::makePrivateDirectories(base_ / "a" / "b")) << "again: nothing to make";

  std::ofstream(base_ / "file") << "x";
  // A regular file in the directory's place, or in that of a parent, is a failure, not something
  // to replace.
  EXPECT_FALSE(statedir::makePrivateDirectories(base_ / "file"));
  EXPECT_FALSE(statedir::makePrivateDirectories(base_ / "file" / "below"));
}

TEST_F(PrivatePlaces, FilesAreMadeOrTightenedToTheOwnerAlone) {
  ASSERT_TRUE(statedir::makePrivateFile(base_ / "new.sqlite"));
  EXPECT_EQ(modeOf(base_ / "new.sqlite"), 0600u);

  // Starts from a readable file with content, to show that tightening 0644 to 0600 does not
  // truncate it.
  std::ofstream(base_ / "old.sqlite") << "kept";
  fs::permissions(base_ / "old.sqlite", fs::perms(0644));
  ASSERT_TRUE(statedir::makePrivateFile(base_ / "old.sqlite"));
  EXPECT_EQ(modeOf(base_ / "old.sqlite"), 0600u);
  std::ifstream kept(base_ / "old.sqlite");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "kept");

  // A link in the file's place is not followed: its target keeps its mode.
  std::ofstream(base_ / "target") << "x";
  fs::permissions(base_ / "target", fs::perms(0644));
  fs::create_symlink(base_ / "target", base_ / "link.sqlite");
  EXPECT_FALSE(statedir::makePrivateFile(base_ / "link.sqlite"));
  EXPECT_EQ(modeOf(base_ / "target"), 0644u);
}

}  // namespace
