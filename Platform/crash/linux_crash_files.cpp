#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Platform/crash/crash_files.h"

namespace brenmoor::platform {
namespace {

bool WriteAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int FlagsFor(CrashFile::Mode mode) {
  // Written by root into a folder that may be shared: never through a link.
  const int common = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  switch (mode) {
    case CrashFile::Mode::CreateNew: return common | O_CREAT | O_EXCL;
    case CrashFile::Mode::CreateOrReplace: return common | O_CREAT | O_TRUNC;
    case CrashFile::Mode::Append: return common | O_CREAT | O_APPEND;
  }
  return common;
}

}  // namespace

CrashFile::CrashFile(const char* path, Mode mode) {
  if (path == nullptr || path[0] == '\0') return;
  do {
    // Dumps and crash records hold registers, memory maps and paths: for the
    // service's own user only.
    descriptor_ = ::open(path, FlagsFor(mode), 0600);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) return;
  // Only a plain file, and with its mode whatever the umask or whoever made
  // it before; a log appended to keeps at most the log files' 0640.
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fchmod(descriptor_, mode == Mode::Append ? (info.st_mode & 0640) : 0600) != 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

CrashFile::~CrashFile() { Close(); }

CrashFile::CrashFile(CrashFile&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

CrashFile& CrashFile::operator=(CrashFile&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

bool CrashFile::Write(std::string_view text) {
  return descriptor_ >= 0 && WriteAll(descriptor_, text.data(), text.size());
}

bool CrashFile::CopyFrom(const char* path) {
  if (descriptor_ < 0) return false;
  const int source = ::open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(source, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!WriteAll(descriptor_, chunk, static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  ::close(source);
  return ok;
}

bool CrashFile::Close() {
  if (descriptor_ < 0) return true;
  const int result = ::close(descriptor_);
  descriptor_ = -1;
  return result == 0;
}

void CreateFolderTree(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  char partial[PATH_MAX];
  const std::size_t length = ::strnlen(path, sizeof(partial));
  if (length >= sizeof(partial)) return;
  for (std::size_t i = 1; i <= length; ++i) {
    if (i == length || path[i] == '/') {
      std::memcpy(partial, path, i);
      partial[i] = '\0';
      // The mode is set, not left to the umask.
      if (::mkdir(partial, 0750) == 0) ::chmod(partial, 0750);
    }
  }
}

void WriteToStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text.data(), text.size()); }

}  // namespace brenmoor::platform
