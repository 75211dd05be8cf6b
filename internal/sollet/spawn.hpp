// Starting the launcher: finding it on PATH, and spawning it with only the descriptors it needs.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace sollet {

/// The launcher's program name, looked up on PATH.
inline constexpr std::string_view kLauncher = "plorn.sollet.exe";
/// The host of the robot controller that tasks talk to (the launcher's --rpc-server), and that
/// the robot watcher asks for the robot's status.
inline constexpr std::string_view kControllerHost = "localhost";

/// The path of an executable file called name in a PATH directory (an empty entry meaning the
/// working directory).
result::Result<std::string> lookPath(std::string_view name);

/// Closes each descriptor that is not -1.
void closeAll(std::initializer_list<int> fds);

/// Starts path with args in a new process group whose id is the child's pid. Its stdin, stdout and
/// stderr become the given descriptors, and lock, unless it is -1, its descriptor kTaskLockFd; it
/// gets no other descriptor of ours. It starts with no signal blocked (the service blocks its stop
/// signals in every thread) and SIGPIPE, which the service ignores, back to its default; other
/// dispositions pass through as exec passes them. Returns the child's pid; a failure says why, as
/// strerror does.
result::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int in,
                            int out, int err, int lock);

}  // namespace sollet
