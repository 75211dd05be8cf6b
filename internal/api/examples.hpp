// The example task files the package installs, for a client to open: GET /api/examples lists the
// *.json files of the examples directory (dorvane --examples-dir), GET /api/examples/{name} gives
// one's text. A name is looked up in that listing, never joined to the directory as it comes.
// Only regular files that lie in the directory are served, no larger than a task document may
// be: a link is neither listed nor followed (it could lead to any file the service may read),
// and what is opened is checked again on its descriptor, read no further than its size.
#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"

namespace api {

/// The text of the file name (one part of a path) in the directory open at dirFd, checked on its
/// descriptor, for the directory may have changed since it was listed: a link is not followed, a
/// FIFO or a device is never waited on, and no more is read than the file's size and the 16 MiB a
/// task document may have (a file that grew, or one of /proc that says it holds nothing, is
/// refused). Fails with "<name>: <why>".
result::Result<std::string> readExampleAt(int dirFd, const std::string& name);

my_server::Response listExamples(const Sources& sources);
my_server::Response getExample(const Sources& sources, std::string_view name);

}  // namespace api
