// What a subcommand's handler works with: the client, the options every subcommand shares and
// the ones the table binds for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/http_client.hpp"
#include "ctl/options.hpp"

namespace ctl {

/// What every subcommand shares.
struct Global {
  std::string url;
  bool json = false;
  std::string tokenFile;
  int timeoutSeconds = kDefaultTimeoutSeconds;
};

/// The options and operands of every subcommand; each subcommand's table entry binds its own.
struct Flags {
  std::string file;
  std::vector<std::string> args;
  std::string label;
  /// run: a library entry instead of FILE, its version (0: the latest), a display name.
  std::string library;
  std::uint64_t version = 0;
  std::string name;
  bool noFollow = false;
  bool noValidate = false;
  bool remote = false;
  bool cancelOnExit = false;
  /// follow, pause, continue, cancel (optional) and show, log (required).
  std::optional<std::uint64_t> id;
  unsigned limit = 20;
  std::vector<std::string> files;
  std::string blockType;
  /// robot: follow its changes.
  bool watch = false;
};

struct Context {
  Client& client;
  const Global& global;
  const Flags& flags;
};

}  // namespace ctl
