// A file that a check reads is held open once and read only through that
// descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "Platform/executable_trust/executable_trust.h"

namespace brenmoor::platform {

std::optional<OpenedFile> OpenRegularFile(const std::filesystem::path& path, OpenRefusal* why) {
  const auto refuse = [why](OpenRefusal reason) -> std::optional<OpenedFile> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (path.empty()) return refuse(OpenRefusal::kMissing);
  // O_PATH opens nothing (no driver runs, no fifo is joined) yet holds what
  // the name led to; O_NOFOLLOW holds a link itself, which is then refused.
  const UniqueFd handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat looked {};
  if (!handle || ::fstat(handle.get(), &looked) != 0) return refuse(OpenRefusal::kMissing);
  if (!S_ISREG(looked.st_mode)) return refuse(OpenRefusal::kNotRegular);
  // Opened through the held descriptor, not by the name again: a name
  // turned meanwhile cannot hand over another file.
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

}  // namespace brenmoor::platform
