#pragma once

#include <filesystem>
#include <memory>

#include "Platform/net_tables/net_tables.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The network fixture tree (tests/data/network_monitor) copied into a fresh
// folder, with the links that a checked-in tree cannot hold: the socket
// descriptors of processes 100 and 200 and the driver of eth0.
class NetFixture {
 public:
  NetFixture() {
    namespace fs = std::filesystem;
    fs::copy(TestDataFolder() / "network_monitor", root(), fs::copy_options::recursive);
    const auto link = [this](const fs::path& target, const fs::path& at) {
      fs::create_directories((root() / at).parent_path());
      fs::create_symlink(target, root() / at);
    };
    // Process 100: three IPv4 TCP sockets and one UDP socket. Process 200
    // shares socket 1002 with it and holds an IPv6 one.
    link("socket:[1001]", "proc/100/fd/3");
    link("socket:[1002]", "proc/100/fd/4");
    link("socket:[1003]", "proc/100/fd/5");
    link("socket:[2001]", "proc/100/fd/6");
    link("/usr/sbin/nginx-with-a-long-name", "proc/100/exe");
    link("/dev/null", "proc/200/fd/0");
    link("socket:[1002]", "proc/200/fd/1");
    link("socket:[3001]", "proc/200/fd/2");
    link(root() / "sys/module/e1000", "sys/class/net/eth0/device/driver/module");
  }

  const std::filesystem::path& root() const { return folder_.path(); }

  platform::LinuxNetTablesOptions Options() const {
    platform::LinuxNetTablesOptions options;
    options.proc_root = root() / "proc";
    options.sys_class_net = root() / "sys/class/net";
    options.sys_module = root() / "sys/module";
    options.resolv_conf = root() / "resolv.conf";
    options.networkd_leases = root() / "leases";
    options.dhclient_leases = root() / "no-dhclient";
    options.pci_id_databases = {root() / "pci.ids"};
    options.addresses = [] {
      return std::vector<platform::InterfaceAddress>{{"eth0", "192.168.1.50", 24}};
    };
    return options;
  }

 private:
  TempFolder folder_;
};

}  // namespace brenmoor::testing
