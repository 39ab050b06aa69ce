// A file that a check reads is held open once and read only through that
// descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "Platform/executable_trust/executable_trust.h"

namespace brenmoor::platform {

namespace {

// Opens for reading the regular file `handle` (an O_PATH descriptor) holds,
// through that descriptor rather than by a name looked up again.
std::optional<OpenedFile> ReopenForReading(const UniqueFd& handle, OpenRefusal* why) {
  const auto refuse = [why](OpenRefusal reason) -> std::optional<OpenedFile> {
    if (why) *why = reason;
    return std::nullopt;
  };
  struct stat looked {};
  if (!handle || ::fstat(handle.get(), &looked) != 0) return refuse(OpenRefusal::kMissing);
  if (!S_ISREG(looked.st_mode)) return refuse(OpenRefusal::kNotRegular);
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  OpenedFile opened;
  opened.descriptor = UniqueFd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!opened.descriptor || ::fstat(opened.descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != looked.st_dev || info.st_ino != looked.st_ino) {
    return refuse(OpenRefusal::kUnreadable);
  }
  std::error_code error;
  opened.resolved =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(opened.descriptor.get()), error);
  if (error) return refuse(OpenRefusal::kUnreadable);
  opened.size = static_cast<std::uint64_t>(info.st_size);
  if (why) *why = OpenRefusal::kNone;
  return opened;
}

}  // namespace

std::optional<OpenedFile> OpenRegularFile(const std::filesystem::path& path, OpenRefusal* why) {
  if (path.empty()) {
    if (why) *why = OpenRefusal::kMissing;
    return std::nullopt;
  }
  // O_PATH opens nothing (no driver runs, no fifo is joined) yet holds what
  // the name led to; O_NOFOLLOW holds a link itself, which is then refused.
  const UniqueFd handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return ReopenForReading(handle, why);
}

std::optional<OpenedFile> OpenRunningProgram(std::uint32_t pid, const std::filesystem::path& named,
                                             OpenRefusal* why) {
  // The process's exe link leads to the very file it runs, however its
  // name or the folders above it were changed since: a folder swapped for a
  // link to another place is never walked.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const UniqueFd handle(::open(exe.c_str(), O_PATH | O_CLOEXEC));
  std::optional<OpenedFile> opened = ReopenForReading(handle, why);
  if (!opened) return opened;
  // A process id taken over by another program since it was listed, or a
  // program moved to another name: not the program `named` stands for.
  std::string resolved = opened->resolved.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (resolved.ends_with(kDeleted)) resolved.resize(resolved.size() - kDeleted.size());
  if (resolved != named.string()) {
    if (why) *why = OpenRefusal::kMissing;
    return std::nullopt;
  }
  return opened;
}

}  // namespace brenmoor::platform
