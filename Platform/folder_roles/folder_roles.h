#pragma once

#include <string_view>

// Callers test paths and program names for the Windows folders and programs
// they know; these tell the Linux ones of the same role. Paths and names are
// given lower-cased.

namespace brenmoor::platform {

enum class FolderRole {
  kTemporary,  // /tmp, /var/tmp, /dev/shm
  kDownloads,  // ~/Downloads of any user
  kDesktop,    // ~/Desktop of any user
  kPublic,     // ~/Public of any user
  kSystem,     // /usr/bin, /usr/sbin, /bin, /sbin, /usr/lib
};

// Whether the lower-cased absolute `path` lies below a folder of `role`.
bool IsInFolderOfRole(std::string_view path, FolderRole role);

// Whether the lower-cased executable name is a command shell (sh, bash,
// dash, zsh).
bool IsCommandShell(std::string_view name);

}  // namespace brenmoor::platform
