// dorvanectl: the command-line client of the task service (internal/ctl does the work).
#include <cstdio>
#include <exception>

#include "ctl/commands.hpp"

int main(int argc, char** argv) {
  try {
    return ctl::runCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dorvanectl: %s\n", e.what());
    return 1;
  }
}
