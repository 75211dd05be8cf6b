// A fresh directory for one test, and its removal: the fixtures' shared way to get a place of
// their own in the file system.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testdir {

/// A new directory under the test's temporary directory, named from prefix; a failure fails the
/// test (and gives an empty path).
inline std::filesystem::path make(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::path(testing::TempDir()) / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return {};
  }
  return pattern;
}

/// Removes dir and all it holds, also where a test took its owner's permissions away.
inline void remove(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace testdir
