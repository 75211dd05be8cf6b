// The subcommands that ask the service about task files and blocks without starting anything:
// validate and blocks; and the check of a task file that run makes first.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/command_context.hpp"
#include "result/result.hpp"

namespace ctl {

/// A file's whole text.
result::Result<std::string> readFile(const std::string& path);

/// Checks a task file's text with the service (POST /api/validate); the report.
result::Result<nlohmann::json> checkTask(Client& client, const std::string& body);

/// Prints the report's problems compiler-style on stderr; true when it says valid.
bool printReport(const std::string& file, const nlohmann::json& report);

/// An invalid task file is an answer, not a failure: says nothing was started; exit status 2.
int invalidTask(const std::string& file);

/// validate FILE...: each file's problems, "FILE: valid|invalid"; exit status 2 when any is
/// invalid.
result::Result<int> validateCommand(const Context& c);

/// blocks [TYPE]: the block catalogue, or one block type's parameters and children.
result::Result<int> blocksCommand(const Context& c);

}  // namespace ctl
