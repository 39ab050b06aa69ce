/*
 * Gives code that reads /etc, /proc and /sys a folder of its own, so that results do not depend on
 * the machine running the tests; the constructor writes the fixed files and AddAdapter adds
 * network devices.
 */
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// A small stand-in for /: host name, OS release and network adapters laid
// out as sysfs shows them (class entries linking to device folders).
class SystemRoot {
 public:
  SystemRoot() {
    SetHostName("bench-host");
    WriteFile(root() / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    WriteFile(root() / "proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
  }

  const std::filesystem::path& root() const { return folder_.path(); }

  void SetHostName(const std::string& name) { WriteFile(root() / "proc/sys/kernel/hostname", name + "\n"); }

  enum class Kind { Wired, Wireless, Virtual };

  void AddAdapter(const std::string& name, Kind kind, const std::string& address, const std::string& type = "1") {
    namespace fs = std::filesystem;
    const fs::path device_folder = kind == Kind::Virtual ? root() / "sys/devices/virtual/net" / name
                                                         : root() / "sys/devices/pci0000:00/0000:00:03.0/net" / name;
    WriteFile(device_folder / "address", address + "\n");
    WriteFile(device_folder / "type", type + "\n");
    if (kind != Kind::Virtual) {
      fs::create_directories(root() / "sys/devices/pci0000:00/0000:00:03.0/driver");
      // The target is resolved from the adapter's own folder: three steps up from
      // 0000:00:03.0/net/<name> is pci0000:00, so the link leads back to the folder that holds
      // "driver". Virtual adapters get no such link.
      fs::create_directory_symlink("../../../0000:00:03.0", device_folder / "device");
    }
    if (kind == Kind::Wireless) fs::create_directories(device_folder / "wireless");
    fs::create_directories(root() / "sys/class/net");
    // A relative link stays inside the temporary folder, and its target still shows whether the
    // adapter is virtual.
    fs::create_directory_symlink(fs::relative(device_folder, root() / "sys/class/net"), root() / "sys/class/net" / name);
  }

 private:
  TempFolder folder_;
};

}  // namespace brenmoor::testing
