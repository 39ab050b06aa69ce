#include "Platform/paths/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brenmoor::platform {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool IsWritableFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace

std::filesystem::path ProgramDataFolder() {
  if (const char* value = NonEmptyEnv("ProgramData")) return value;
  if (IsWritableFolder("/var/lib")) return "/var/lib";
  if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME")) return xdg;
  if (const char* home = NonEmptyEnv("HOME")) return std::filesystem::path(home) / ".local" / "share";
  // The logger asks for this folder on its first line and must not throw.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::filesystem::path DataFolder() { return ProgramDataFolder() / "Brenmoor"; }

bool IsDefaultDataFolder() { return NonEmptyEnv("ProgramData") == nullptr; }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path ExecutableFolder() { return ExecutablePath().parent_path(); }

std::filesystem::path RunFolder() {
  if (const char* value = NonEmptyEnv("BRENMOOR_RUN_DIR")) return value;
  if (IsWritableFolder("/run/brenmoor") || IsWritableFolder("/run")) return "/run/brenmoor";
  return DataFolder() / "run";
}

}  // namespace brenmoor::platform
