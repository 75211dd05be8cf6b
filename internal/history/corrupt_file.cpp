#include "history/corrupt_file.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "events/event.hpp"

namespace history {
namespace {

/// The UTC time as it goes into the name of a file moved aside: "20261216T074001.123Z".
std::string fileTimeStamp() {
  std::string text = events::formatTime(std::chrono::system_clock::now());
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

}  // namespace

bool isCorrupt(const SQLite::Exception& e) {
  int code = e.getErrorCode() & 0xff;  // the primary code of an extended one
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

result::Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".corrupt-" + fileTimeStamp();
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) return result::fail("rename " + file.string() + ": " + ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = file;
    side += suffix;
    std::filesystem::path sideAside = aside;
    sideAside += suffix;
    if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, sideAside, ec);
  }
  return aside;
}

}  // namespace history
