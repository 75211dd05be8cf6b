#include "launcher/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/script_dir.hpp"
#include "launcher/subprocess.hpp"

extern char** environ;

namespace launcher {
namespace {

constexpr std::string_view kArchiveFile = "scripts.tar";

/// Makes `dir` and its missing parents. What already exists is left as it is, and failures are
/// not reported: a directory that could not be made shows when scripts.tar is opened.
void makeDirs(const std::string& dir) {
  for (std::string::size_type slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0755);
  }
  mkdir(dir.c_str(), 0755);
}

/// Writes the whole archive in one request and flushes it to disk. Only the open is reported;
/// tar works on whatever the write left.
result::Result<void> writeArchive(const std::string& path, std::string_view archive) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return result::fail("failed to open " + path + " for writing pysrc tarball");
  [[maybe_unused]] const ssize_t written = write(fd, archive.data(), archive.size());
  fsync(fd);
  close(fd);
  return {};
}

std::vector<std::string> ourEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

/// Runs a child of the run; one that cannot be started is reported and the run goes on.
void runChild(const std::vector<std::string>& argv, const std::string& workDir,
              const std::vector<std::string>& env, const std::vector<int>& passOn = {}) {
  result::Result<void> ran = runAndWait(argv, workDir, env, passOn);
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
}

result::Result<void> unpack(const std::string& dir, std::string_view archive) {
  makeDirs(dir);
  const std::string archivePath = dir + "/" + std::string(kArchiveFile);
  if (auto written = writeArchive(archivePath, archive); !written) return written;
  // Extract as ourselves: as root, tar would otherwise hand the modules to the archive's owner
  // and keep the archive's group-writable mode.
  runChild({"tar", "-xf", std::string(kArchiveFile), "--overwrite", "--no-same-owner",
            "--no-same-permissions"},
           dir, ourEnvironment());
  unlink(archivePath.c_str());
  return {};
}

/// Our environment with PYTHONPATH extended by the script directory's parent, so that the package
/// name names the script directory itself.
std::vector<std::string> interpreterEnvironment(const std::string& dir) {
  std::vector<std::string> env = ourEnvironment();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("PYTHONPATH="); });
  const char* inherited = getenv("PYTHONPATH");
  env.push_back("PYTHONPATH=" + std::string(inherited ? inherited : "") + ":" + dir + "/..");
  return env;
}

}  // namespace

std::vector<std::string> interpreterArgs(const CommandLine& line) {
  const std::string& dir = line.options.at(std::string(kScriptDirOption));
  std::vector<std::string> args = {"-m", std::string(packageName(dir))};
  for (const auto& [name, value] : line.options) args.push_back("--" + name + "=" + value);
  for (const std::string& flag : line.flags) args.push_back("--" + flag);
  return args;
}

result::Result<void> run(const CommandLine& line, std::string_view archive) {
  const std::string& dir = line.options.at(std::string(kScriptDirOption));

  // Nothing that we or tar make in the script directory may be writable by group or others,
  // whatever file-creation mask we were started with; python3 gets the mask back.
  const mode_t startMask = umask(0);
  umask(startMask | S_IWGRP | S_IWOTH);
  result::Result<void> unpacked = unpack(dir, archive);
  umask(startMask);
  if (!unpacked) return unpacked;

  std::vector<std::string> argv = interpreterArgs(line);
  argv.insert(argv.begin(), "python3");
  // A SIGTERM or SIGHUP for us while the interpreter runs is its: it cancels the task (SIGTERM)
  // or ends it, and we end after it. Before, while tar unpacks, they end us as they always did:
  // no task runs yet.
  runChild(argv, "", interpreterEnvironment(dir), {SIGTERM, SIGHUP});
  return {};
}

}  // namespace launcher
