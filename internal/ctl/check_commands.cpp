/*
 * Asks the service about task files and block types without starting a task. For validation a
 * file's text is read whole and posted to /api/validate; the report's problems go to stderr and
 * its verdict into the exit status. For the catalogue, one GET of /api/blockTypes feeds the list,
 * one type's details or the JSON output. A file that cannot be read or a request that fails comes
 * back as a failed result, while an invalid task is an ordinary answer.
 */
#include "ctl/check_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ctl/api_calls.hpp"
#include "ctl/format.hpp"
#include "ctl/output.hpp"

namespace ctl {

namespace {

/// One block type of the catalogue, as `blocks TYPE` writes it.
void printBlockType(const std::string& type, const nlohmann::json& entry) {
  printLine(type + ": " + fieldText(entry, "description", ""));
  printLine("kind: " + fieldText(entry, "kind") + (entry.value("robot", false) ? " (robot)" : ""));
  if (entry.contains("childLabels") && !entry["childLabels"].empty()) {
    printLine("children: " + fieldText(entry, "childLabels"));
  }
  for (const auto& param : entry.value("params", nlohmann::json::array())) {
    std::string line = "  " + fieldText(param, "name");
    // The optional form leaves its parenthesis open so that a default can still join it; the
    // branch below closes it with or without one.
    line += param.value("required", false) ? " (required)" : " (optional";
    if (!param.value("required", false)) {
      line += param.contains("default") && !param["default"].is_null()
                  ? ", default " + fieldText(param, "default") + ")"
                  : ")";
    }
    if (param.contains("shape")) line += " " + fieldText(param, "shape");
    line += ": " + fieldText(param, "description", "");
    printLine(line);
  }
  if (entry.contains("example") && !entry["example"].is_null()) {
    printLine("example: " + fieldText(entry, "example"));
  }
}

}  // namespace

result::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return result::fail(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

result::Result<nlohmann::json> checkTask(Client& client, const std::string& body) {
  return okJson(client, "POST", "/api/validate", client.post("/api/validate", body));
}

bool printReport(const std::string& file, const nlohmann::json& report) {
  if (report.contains("problems") && report["problems"].is_array()) {
    for (const auto& problem : report["problems"]) printLine(formatProblem(file, problem), stderr);
  }
  return report.value("valid", false);
}

int invalidTask(const std::string& file) {
  printLine("dorvanectl: " + file + " is not a valid task; nothing was started", stderr);
  return kExitInvalid;
}

result::Result<int> validateCommand(const Context& c) {
  bool allValid = true;
  nlohmann::json reports = nlohmann::json::object();
  for (const auto& file : c.flags.files) {
    auto textOfFile = readFile(file);
    // An unreadable file ends the command at once: later files are not checked, and under --json
    // the reports gathered so far are not printed.
    if (!textOfFile) return failureOf(textOfFile);
    auto report = checkTask(c.client, *textOfFile);
    if (!report) return failureOf(report);
    bool valid = printReport(file, *report);
    // The report is printed before this conjunction, so problems of later files still appear after
    // one file was invalid.
    allValid = allValid && valid;
    if (c.global.json) {
      // Keyed by the path as typed, so a file given twice keeps one entry, the later report.
      reports[file] = *report;
    } else {
      printLine(file + (valid ? ": valid" : ": invalid"));
    }
  }
  if (c.global.json) printJson(reports);
  return allValid ? kExitCompleted : kExitInvalid;
}

result::Result<int> blocksCommand(const Context& c) {
  auto catalogue = getJson(c.client, "/api/blockTypes");
  if (!catalogue) return failureOf(catalogue);
  auto list = catalogue->value("blockTypes", nlohmann::json::array());
  const std::string& type = c.flags.blockType;
  if (type.empty()) {
    if (c.global.json) {
      printJson(*catalogue);
      return kExitCompleted;
    }
    // A first pass finds the longest name, so that the second can pad the others and line the
    // descriptions up.
    std::size_t width = 0;
    for (const auto& entry : list) width = std::max(width, fieldText(entry, "name").size());
    for (const auto& entry : list) {
      std::string name = fieldText(entry, "name");
      name.resize(std::max(width, name.size()), ' ');
      printLine(name + "  " + fieldText(entry, "description", ""));
    }
    return kExitCompleted;
  }
  for (const auto& entry : list) {
    if (fieldText(entry, "name") != type) continue;
    if (c.global.json) {
      printJson(entry);
    } else {
      printBlockType(type, entry);
    }
    return kExitCompleted;
  }
  // Also reached when the catalogue has no blockTypes, as the list is then empty.
  return result::fail("no block type " + type + " (dorvanectl blocks lists them)");
}

}  // namespace ctl
