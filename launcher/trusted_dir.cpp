/*
 * Walks a path one component at a time, reads each entry with lstat and fails at the first whose
 * owner or mode breaks the rule. The components still to be walked wait in a queue. A symbolic
 * link puts the components of its target at the front of that queue, so the target is walked, and
 * checked, before what followed the link.
 */
#include "launcher/trusted_dir.hpp"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace launcher {
namespace {

/// Splits a path into its components, leaving out empty ones and ".".
void prependComponents(const std::string& path, std::deque<std::string>& components) {
  std::deque<std::string> parts;
  std::string::size_type start = 0;
  // For the last component `end` is the path's size, so `start` becomes size + 1 and the loop
  // ends. "//a/./b/" yields a and b.
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // Inserted as one run to keep their order: with c pending, a/b leaves a, b, c.
  components.insert(components.begin(), parts.begin(), parts.end());
}

// Expects an absolute path without a trailing slash. "/a/b" gives "/a"; "/a" and "/" both give
// "/", so ".." at the root stays there.
std::string parentOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string childOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

result::Result<void> checkEntry(const std::string& dir, const std::string& path,
                                const struct stat& st) {
  const std::string refusal = "refusing to run code from " + dir + ": " + path;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return result::fail(refusal + " is owned by uid " + std::to_string(st.st_uid));
  }
  // A link's own mode bits mean nothing; what it points to is checked when the walk follows it.
  if (S_ISLNK(st.st_mode)) return {};
  // In a sticky directory, users other than its owner and root can rename or delete only their own
  // entries, so mode 1777 passes if root owns it.
  const bool sharedSticky = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sharedSticky) {
    return result::fail(refusal + " is writable by group or others");
  }
  return {};
}

}  // namespace

result::Result<void> checkTrustedDir(const std::string& dir) {
  std::deque<std::string> pending;
  if (!dir.starts_with('/')) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return result::fail(std::string("getcwd: ") + strerror(errno));
    // Each call inserts at the front, so the working directory goes in last to be walked first.
    prependComponents(dir, pending);
    prependComponents(cwd, pending);
  } else {
    prependComponents(dir, pending);
  }

  // `at` is the physical path walked so far; it holds no symbolic link and no "..".
  std::string at = "/";
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return result::fail("lstat /: " + std::string(strerror(errno)));
  if (auto entry = checkEntry(dir, at, st); !entry) return entry;

  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      at = parentOf(at);  // already checked on the way down
      continue;
    }
    const std::string next = childOf(at, name);
    if (lstat(next.c_str(), &st) != 0) {
      // ENOTDIR means that `at` is not a directory although components remain.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return result::fail("lstat " + next + ": " + strerror(errno));
    }
    if (auto entry = checkEntry(dir, next, st); !entry) return entry;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    // Bounds the walk when links form a cycle: 40 are followed, the 41st fails.
    if (++links > 40)
      return result::fail("refusing to run code from " + dir + ": " + strerror(ELOOP));
    char target[PATH_MAX];
    // readlink writes no NUL, so the string below is built from the returned length.
    const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
    if (n < 0) return result::fail("readlink " + next + ": " + strerror(errno));
    const std::string link(target, static_cast<std::string::size_type>(n));
    // A relative target starts at the directory that holds the link, which `at` still names.
    if (link.starts_with('/')) at = "/";
    prependComponents(link, pending);
  }
  return {};
}

}  // namespace launcher
