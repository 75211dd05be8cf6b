// plorn.sollet.exe: unpacks the interpreter package it carries into the script directory and runs
// it with python3, passing its option and flag words on. "--version" as its one word prints the
// version instead ("--help" is the interpreter's, passed on like any other word).

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.hpp"
#include "launcher/pysrc-tarball.hpp"
#include "launcher/run.hpp"
#include "launcher/script_dir.hpp"
#include "launcher/trusted_dir.hpp"

int main(int argc, char* argv[]) {
  using namespace launcher;
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("plorn.sollet.exe %s\n", DORVANE_VERSION);
    return 0;
  }
  try {
    CommandLine line = readCommandLine(std::vector<std::string>(argv, argv + argc));
    result::Result<void> done = settleScriptDir(line.options);
    if (done) done = checkTrustedDir(line.options.at(std::string(kScriptDirOption)));
    if (done) {
      done = run(line, std::string_view(reinterpret_cast<const char*>(pysrc_tarball.bytes),
                                        pysrc_tarball.length));
    }
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
