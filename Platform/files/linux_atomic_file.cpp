#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "Platform/files/files.h"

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

// The file a rewrite must replace when links are followed.
std::filesystem::path FollowLinks(const std::filesystem::path& path, std::error_code& error) {
  constexpr int kMaxHops = 40;  // the kernel's own limit on nested links
  std::filesystem::path target = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
    std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  error.assign(ELOOP, std::generic_category());
  return path;
}

// Makes the rename itself durable; a folder that cannot be synced (some file
// systems refuse) does not undo a write that has already replaced the file.
void SyncFolder(const std::filesystem::path& folder) {
  UniqueFd directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& given, std::string_view content,
                                    const AtomicWriteOptions& options) {
  if (given.empty() || !given.has_filename()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code error;
  const std::filesystem::path path = options.follow_links ? FollowLinks(given, error) : given;
  if (error) return error;

  const auto temporary = TemporaryName(path);
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (!file) return LastError();

  // The mode is set, not left to the umask the process inherited. A rewrite
  // may keep the permissions the file had, less write access for group and
  // others and the set-id bits: no file of ours is for others to change.
  mode_t mode = options.mode & 0777;
  struct stat old {};
  if (options.keep_existing_mode && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 0755;
  }
  if (::fchmod(file.get(), mode) != 0) error = LastError();

  if (!error) error = WriteAll(file.get(), content);
  // The data must reach the disk before the rename makes it the file, or a
  // crash could leave the name pointing at an empty file.
  if (!error && ::fsync(file.get()) != 0) error = LastError();
  if (!error && ::close(file.Release()) != 0) error = LastError();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = LastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  SyncFolder(path.parent_path());
  return {};
}

}  // namespace brenmoor::platform
