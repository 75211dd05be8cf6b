#include "statedir/state_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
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
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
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
  fs::remove_all(base);
  fs::create_directories(base);
  fs::path system = base / "lib" / "dorvane";
  if (!c.systemUsable) {
    // A regular file where the system directory's parent should be: it cannot be created.
    std::ofstream(base / "lib") << "not a directory";
  }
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

INSTANTIATE_TEST_SUITE_P(
    Places, DefaultStateDir,
    ::testing::Values(Case{"system directory created", true, "/x", "/h", "<system>"},
                      Case{"XDG_STATE_HOME next", false, "/x", "/h", "/x/dorvane"},
                      Case{"a relative XDG_STATE_HOME is ignored", false, "rel", "/h",
                           "/h/.local/state/dorvane"},
                      Case{"HOME last", false, std::nullopt, "/h", "/h/.local/state/dorvane"},
                      Case{"nothing usable", false, std::nullopt, std::nullopt, std::nullopt}));

}  // namespace
