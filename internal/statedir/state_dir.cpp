#include "statedir/state_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace statedir {

result::Result<std::filesystem::path> defaultStateDir(const std::filesystem::path& systemDir) {
  std::error_code ec;
  std::filesystem::create_directories(systemDir, ec);
  if (!ec && ::access(systemDir.c_str(), W_OK | X_OK) == 0) return systemDir;

  // As the XDG base directory rules have it, a relative XDG_STATE_HOME is ignored.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "dorvane";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "dorvane";
  }
  return result::fail("no state directory: " + systemDir.string() +
                      " is not writable and neither XDG_STATE_HOME nor HOME is set");
}

}  // namespace statedir
