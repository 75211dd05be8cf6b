#include "api/examples.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsontext/writer.hpp"

namespace api {
namespace {

namespace http = my_server::http;
using my_server::errorReply;
using my_server::Response;

/// A file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Example {
  std::string name;
  std::uintmax_t size = 0;
};

/// The examples directory, open; none when it is missing or cannot be read.
Descriptor openDirectory(const std::filesystem::path& dir) {
  return Descriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/// Whether what info describes may be served as an example: a regular file (a link is not
/// followed, so none leads out of the directory) no larger than a task document may be.
bool servable(const struct stat& info) {
  return S_ISREG(info.st_mode) &&
         static_cast<std::uintmax_t>(info.st_size) <= events::kMaxDocumentBytes;
}

/// The *.json files directly in dir that may be served, sorted by name.
std::vector<Example> examplesIn(const Descriptor& dir) {
  std::vector<Example> found;
  if (!dir) return found;
  // fdopendir takes the descriptor it is given: a copy, so that dir stays open for openat.
  int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!stream) {
    if (copy >= 0) ::close(copy);
    return found;
  }
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    struct stat info;
    if (!name.ends_with(".json") ||
        ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !servable(info)) {
      continue;
    }
    found.push_back({std::move(name), static_cast<std::uintmax_t>(info.st_size)});
  }
  ::closedir(stream);
  std::sort(found.begin(), found.end(),
            [](const Example& a, const Example& b) { return a.name < b.name; });
  return found;
}

}  // namespace

result::Result<std::string> readExampleAt(int dirFd, const std::string& name) {
  auto refused = [&](std::string why) { return result::fail(name + ": " + why); };
  Descriptor file(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    return refused(errno == ELOOP ? "a link" : std::string("open: ") + std::strerror(errno));
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) {
    return refused(std::string("fstat: ") + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return refused("not a regular file");
  if (!servable(info)) {
    return refused("larger than the " + std::to_string(kMaxDocumentMiB) +
                   " MiB a task document may have");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // One byte more than its size tells a file that gives more than it says it holds.
  std::string text(size + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = ::read(file.get(), text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return refused(std::string("read: ") + std::strerror(errno));
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  if (done > size) {
    return refused("it gives more than its size of " + std::to_string(size) + " bytes");
  }
  text.resize(done);
  return text;
}

Response listExamples(const Sources& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& example : examplesIn(openDirectory(sources.examplesDir))) {
    list.push_back({{"name", example.name}, {"size", example.size}});
  }
  return jsonReply(jsontext::toJson(nlohmann::json{{"examples", std::move(list)}}));
}

Response getExample(const Sources& sources, std::string_view name) {
  Descriptor dir = openDirectory(sources.examplesDir);
  auto examples = examplesIn(dir);
  auto found = std::find_if(examples.begin(), examples.end(),
                            [&](const Example& example) { return example.name == name; });
  if (found == examples.end()) {
    return errorReply(http::status::not_found, "no example " + std::string(name));
  }
  auto text = readExampleAt(dir.get(), found->name);
  if (!text) return errorReply(http::status::not_found, "no example " + text.error());
  Response response = my_server::reply(http::status::ok, std::move(*text));
  response.set(http::field::content_type, "application/json");
  return response;
}

}  // namespace api
