#include "Platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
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

// The home folder of the account the process runs as (for when HOME is
// unset); empty when it has none of its own.
std::string AccountHomeFolder() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/' || std::string_view(entry.pw_dir) == "/") return {};
  return entry.pw_dir;
}

}  // namespace

std::filesystem::path ProgramDataFolder() {
  if (const char* value = NonEmptyEnv("ProgramData")) return value;
  if (IsWritableFolder("/var/lib")) return "/var/lib";
  if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME")) return xdg;
  if (const char* home = NonEmptyEnv("HOME")) return std::filesystem::path(home) / ".local" / "share";
  // Never a shared temporary folder: anyone may plant a link there that the
  // service would follow. Then the account's own home folder; with none, the
  // machine folder stays named and writes to it fail (and are logged) rather
  // than land somewhere shared.
  const std::string account_home = AccountHomeFolder();
  if (!account_home.empty()) return std::filesystem::path(account_home) / ".local" / "share";
  return "/var/lib";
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

void ResolveRelativeFolderVariables() {
  for (const char* name : {"ProgramData", "BRENMOOR_RUN_DIR"}) {
    const char* value = NonEmptyEnv(name);
    if (value == nullptr || std::filesystem::path(value).is_absolute()) continue;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(value, ec);
    if (ec) continue;
    // ".." after a link leads to the link target's parent, not back to the
    // folder that holds the link: only the folders themselves can tell where
    // it goes, so such a value is resolved through them, not by its text.
    const std::filesystem::path relative(value);
    const bool climbs = std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; });
    absolute = climbs ? std::filesystem::weakly_canonical(absolute, ec) : absolute.lexically_normal();
    if (ec) continue;
    ::setenv(name, absolute.c_str(), 1);
  }
}

}  // namespace brenmoor::platform
