#pragma once

#include <string>

#include "Platform/wmi/wmi.h"

namespace brenmoor::service {

// The operating system as the inventory records it.
struct OsVersion {
  std::string version = "Linux";  // the distribution's name, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string build;              // the kernel release
  std::string architecture = "x64";
};

// Reads the operating-system class of the management queries; missing
// properties keep the defaults.
OsVersion ReadOsVersion(const platform::Wmi& wmi);

}  // namespace brenmoor::service
