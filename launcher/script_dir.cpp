#include "launcher/script_dir.hpp"

namespace launcher {

result::Result<void> settleScriptDir(std::unordered_map<std::string, std::string>& options) {
  // An entry that is present but empty stays empty and fails below.
  std::string& dir =
      options.try_emplace(std::string(kScriptDirOption), kDefaultScriptDir).first->second;
  while (dir.ends_with('/')) dir.pop_back();
  if (dir.empty()) return result::fail("script-dir cannot be the '/root' or empty directory");
  // The last component becomes a module name, so it cannot hold a dot ("..", "." included).
  if (packageName(dir).find('.') != std::string_view::npos) {
    return result::fail("last directory of script-dir cannot contain '.'");
  }
  return {};
}

std::string_view packageName(std::string_view scriptDir) {
  const std::string_view::size_type slash = scriptDir.rfind('/');
  return slash == std::string_view::npos ? scriptDir : scriptDir.substr(slash + 1);
}

}  // namespace launcher
