// dorvanectl: the command-line client of the task service (internal/ctl does the work). Here
// alone a failure becomes its message and exit status.
#include <cstdio>
#include <exception>

#include "ctl/commands.hpp"
#include "ctl/format.hpp"

int main(int argc, char** argv) {
  try {
    auto status = ctl::runCommandLine(argc, argv);
    if (!status) {
      std::fprintf(stderr, "dorvanectl: %s\n", status.error().c_str());
      return ctl::kExitFailure;
    }
    return *status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dorvanectl: %s\n", e.what());
    return ctl::kExitFailure;
  }
}
