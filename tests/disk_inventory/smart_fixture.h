#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/storage/smart_data_provider.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware::testing {

// The fixture machine: drives C: (nvme0n1), D: and E: (both on sda), read
// from tests/data/disk_inventory with a /proc of its own that a test may
// rewrite, and the stand-in smartctl with its answers in a folder of its own.
class SmartFixture {
 public:
  SmartFixture() {
    namespace fs = std::filesystem;
    const fs::path data = brenmoor::testing::TestDataFolder();
    fs::copy(data / "smart", tools(), fs::copy_options::recursive);
    fs::copy(data / "disk_inventory" / "proc", proc(), fs::copy_options::recursive);
    platform::BlockDeviceRoots roots;
    roots.sys_root = data / "disk_inventory" / "sys";
    roots.proc_root = proc();
    roots.udev_data = data / "disk_inventory" / "udev";
    roots.query_space = [](const fs::path& mount_point) -> std::optional<platform::VolumeSpace> {
      // The root file system keeps 25 GiB of its free space for root.
      if (mount_point == "/") return platform::VolumeSpace{(500ULL << 30) + 12345, (120ULL << 30) + 999, 95ULL << 30};
      return platform::VolumeSpace{(2000ULL << 30), (1500ULL << 30), (1500ULL << 30)};
    };
    devices = std::make_shared<platform::BlockDevices>(roots);
  }

  std::filesystem::path tools() const { return folder_.path() / "tools"; }
  std::filesystem::path proc() const { return folder_.path() / "proc"; }

  SmartSources Sources(std::vector<std::filesystem::path> libraries = {"/nonexistent/libcdi64.so"}) const {
    SmartSources sources;
    sources.search_path = tools().string();
    sources.block_devices = devices;
    sources.runtime = runtime;
    sources.cdi.candidates = std::move(libraries);
    return sources;
  }

  // Every smartctl command line so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(brenmoor::testing::ReadFile(tools() / "calls.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  void Answer(const std::string& device, const std::string& json, int exit_code) const {
    brenmoor::testing::WriteFile(tools() / "answers" / (device + ".json"), json);
    brenmoor::testing::WriteFile(tools() / "answers" / (device + ".exit"), std::to_string(exit_code));
  }

  std::shared_ptr<platform::FakeRuntime> runtime =
      std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  std::shared_ptr<platform::BlockDevices> devices;

 private:
  brenmoor::testing::TempFolder folder_;
};

}  // namespace brenmoor::hardware::testing
