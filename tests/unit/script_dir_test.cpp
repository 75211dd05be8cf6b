/*
 * Checks how launcher::settleScriptDir normalizes the script-dir option inside the option map, and
 * how packageName derives the package from the settled value. Settling comes first: it fills in or
 * rewrites the entry in place, or returns an error. The package is therefore checked just for
 * values that pass.
 */
#include "launcher/script_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using launcher::packageName;
using launcher::settleScriptDir;

constexpr const char* kEmpty = "script-dir cannot be the '/root' or empty directory";
constexpr const char* kDot = "last directory of script-dir cannot contain '.'";

struct Case {
  std::optional<std::string> given;  // the script-dir option, if any
  std::string settled;               // the settled value, when it passes
  std::string package;
  std::optional<std::string> failure;  // what settling fails with, if it does
};

// GoogleTest prints parameters through this operator, which keeps an absent option distinct from
// an empty one.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << (c.given ? "'" + *c.given + "'" : "absent");
}

class SettleScriptDir : public testing::TestWithParam<Case> {};

TEST_P(SettleScriptDir, SettlesOrFails) {
  const Case& c = GetParam();
  std::unordered_map<std::string, std::string> options = {{"task", "t.json"}};
  if (c.given) options["script-dir"] = *c.given;

  auto settled = settleScriptDir(options);
  EXPECT_EQ(settled.ok(), !c.failure);
  EXPECT_EQ(settled.error(), c.failure.value_or(""));
  if (!c.failure) {
    EXPECT_EQ(options.at("script-dir"), c.settled);
    EXPECT_EQ(packageName(options.at("script-dir")), c.package);
  }
  EXPECT_EQ(options.at("task"), "t.json");  // nothing else changes
}

// An absent option gets the default, while an empty one fails. Trailing slashes go first, so
// /tmp/a/b/// settles to /tmp/a/b, and /// shrinks to nothing and fails as empty. Dots matter in
// the last component alone: /opt/pkg-1.2/scripts passes, a/b./ does not. Inner parts such as
// //./.. stay as given.
INSTANTIATE_TEST_SUITE_P(
    Values, SettleScriptDir,
    testing::Values(Case{std::nullopt, "bin/scripts", "scripts", std::nullopt},
                    Case{"/tmp/a/b///", "/tmp/a/b", "b", std::nullopt},
                    Case{"/tmp/vellam/plorn/sollet/scripts", "/tmp/vellam/plorn/sollet/scripts",
                         "scripts", std::nullopt},
                    Case{"scripts", "scripts", "scripts", std::nullopt},
                    Case{"/root", "/root", "root", std::nullopt},
                    Case{"/opt/pkg-1.2/scripts", "/opt/pkg-1.2/scripts", "scripts", std::nullopt},
                    Case{"a//./../b", "a//./../b", "b", std::nullopt}, Case{"/", "", "", kEmpty},
                    Case{"///", "", "", kEmpty}, Case{"", "", "", kEmpty},
                    Case{"/tmp/scripts.d", "", "", kDot}, Case{"..", "", "", kDot},
                    Case{".", "", "", kDot}, Case{"a/.", "", "", kDot},
                    Case{"a/b./", "", "", kDot}));

}  // namespace
