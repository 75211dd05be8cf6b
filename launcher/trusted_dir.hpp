// The check that the launcher unpacks and runs code only where no other user can change it.
#pragma once

#include <string>

#include "result/result.hpp"

namespace launcher {

/// The launcher runs the code it unpacks, often as root, so the place it unpacks to must be one
/// that no other user can change. Walks the path from the root down to `dir` the way the kernel
/// resolves it (a relative `dir` from the working directory, symbolic links followed, ".." taken
/// physically), so that `dir`, its parent (which goes on the module search path) and every
/// directory above them are covered. Every existing entry on that walk must be owned by the running
/// user or root, and every existing directory or file on it must not be writable by group or
/// others, except a root-owned directory with the sticky bit (such as /tmp). The walk ends at the
/// first entry that does not exist yet: the launcher makes the rest itself.
///
/// Fails naming the first entry that breaks the rule. Only reads.
result::Result<void> checkTrustedDir(const std::string& dir);

}  // namespace launcher
