// dorvanectl: the command-line client of the task service (internal/ctl does the work). Here
// alone a failure becomes its message and exit status.
#include <cstdio>
#include <exception>

#include "ctl/command_line.hpp"
#include "ctl/format.hpp"
#include "ctl/output.hpp"

int main(int argc, char** argv) {
  try {
    auto status = ctl::runCommandLine(argc, argv);
    if (!status) {
      // A failure may quote what the service or a task wrote.
      ctl::printLine("dorvanectl: " + status.error(), stderr);
      return ctl::kExitFailure;
    }
    return *status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dorvanectl: %s\n", e.what());
    return ctl::kExitFailure;
  }
}
