#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/registry/registry_store.h"

namespace brenmoor::platform {

// Where programs list themselves as installed, below HKLM.
inline constexpr const char* kUninstallKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One package the system package database holds as installed.
struct InstalledPackage {
  std::string name;
  std::string architecture;
  std::string version;
  std::string maintainer;
  std::uint32_t installed_size_kib = 0;
};

// The installed packages of a dpkg status text; packages that are only
// known, half installed or removed are left out.
std::vector<InstalledPackage> ParseDpkgStatus(const std::string& text);

// `base` with the Uninstall key of HKLM computed from the dpkg status file
// below `system_root` ("/" on the machine, a fixture folder in tests): one
// subkey per installed package with "DisplayName", "DisplayVersion",
// "Publisher" (the maintainer) and "EstimatedSize" (KiB). The subtree is
// never stored and answers ReadOnly to every change; without a readable
// status file the key does not exist.
std::shared_ptr<RegistryStore> WithInstalledPackages(std::shared_ptr<RegistryStore> base,
                                                     std::filesystem::path system_root = "/");

}  // namespace brenmoor::platform
