#include "Platform/registry/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

std::error_code WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Unique per writer, so that two writers that do not share a lock (threads,
// processes) never write into the same temporary file.
std::filesystem::path TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                    mode_t mode) {
  const auto temporary = TemporaryName(path);
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file) return LastError();

  std::error_code error = WriteAll(file.get(), content);
  // The data must reach the disk before the rename makes it the file, or a
  // crash could leave the name pointing at an empty file.
  if (!error && ::fsync(file.get()) != 0) error = LastError();
  if (!error && ::close(file.Release()) != 0) error = LastError();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = LastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }

  // Make the rename itself durable.
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return {};
}

}  // namespace brenmoor::platform
