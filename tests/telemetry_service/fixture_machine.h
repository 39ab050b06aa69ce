/*
 * Builds the sources a real hardware monitor needs in a test. The constructor copies a sample
 * procfs tree into a temporary folder, AddProcess writes further processes into that copy, and
 * Sources hands out fakes, empty factories and a factory for a process monitor that reads the
 * copy. One fake runtime is shared by the parts that take a runtime, so they agree on the time.
 * The fixture must outlive the monitors made from it, as they read its folder.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/storage/disk_inventory.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "Platform/machine_facts/fake_machine_facts.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/wmi/fake_wmi.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service::testing {

// A hardware monitor's sources for the real telemetry service and hardware
// monitor: fakes for the counters and the machine's facts, no sensor
// service, no network monitor, no SMART, and a process monitor over a procfs
// tree of its own (the process_monitor fixture), which a test may add
// processes to before the monitor is made.
class FixtureMachine {
 public:
  FixtureMachine() {
    // copy_symlinks keeps a link as a link. Without it the copy would follow each one, and a link
    // that leads nowhere would make it throw.
    std::filesystem::copy(brenmoor::testing::TestDataFolder() / "process_monitor" / "proc", proc(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

  std::filesystem::path proc() const { return folder_.path() / "proc"; }

  // A running process `pid` with the executable at `executable` (the link
  // need not lead anywhere) and `resident_kb` of memory.
  void AddProcess(int pid, const std::string& executable, int resident_kb) const {
    const std::filesystem::path folder = proc() / std::to_string(pid);
    // Linux keeps at most 15 characters of a process's name here, so the fixture cuts it likewise:
    // "a-very-long-worker-name" becomes "a-very-long-wor".
    const std::string comm = std::filesystem::path(executable).filename().string().substr(0, 15);
    // Fields after the name go by position, so none may be added or dropped. Apart from pid and
    // name they are the same for each added process; resident_kb goes into status alone.
    brenmoor::testing::WriteFile(folder / "stat", std::to_string(pid) + " (" + comm +
                                                      ") R 1 " + std::to_string(pid) + " " + std::to_string(pid) +
                                                      " 0 -1 4194560 100 200 0 0 300 100 0 0 20 0 1 0 9000 "
                                                      "170000000 3000 18446744073709551615 1 1 0 0 0 0 0 4096 1260 "
                                                      "0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    brenmoor::testing::WriteFile(folder / "status", "Name:\t" + comm + "\nVmRSS:\t" + std::to_string(resident_kb) +
                                                        " kB\nRssAnon:\t" + std::to_string(resident_kb) + " kB\n");
    // Comes after the writes because create_symlink makes no folders. It throws when the link
    // exists, so a pid can be added only once.
    std::filesystem::create_symlink(executable, folder / "exe");
  }

  hardware::HardwareMonitorSources Sources() const {
    hardware::HardwareMonitorSources sources;
    sources.counters = std::make_shared<platform::FakeCounters>();
    sources.wmi = std::make_shared<platform::FakeWmi>();
    sources.machine_facts = std::make_shared<platform::FakeMachineFacts>();
    sources.cpu_identity = hardware::CpuIdentitySources{std::make_shared<platform::FakeCpuid>(),
                                                        std::make_shared<platform::FakeProcessorInfo>()};
    // An empty pointer from a factory stands for a source this machine lacks; the same holds for
    // the factories below that return one.
    sources.make_sensor_client = [] { return std::unique_ptr<hardware::ILHMWrapper>(); };
    sources.runtime = runtime;
    sources.make_network_monitor = [] { return std::unique_ptr<hardware::NetworkMonitor>(); };
    // Captures the runtime and the path by value, not the fixture, so the factory may be copied
    // and called later. The folder behind the path must still exist then.
    sources.make_process_monitor = [runtime = runtime, proc = proc()] {
      hardware::ProcessMonitor::Options options;
      options.runtime = runtime;
      options.processes = std::make_shared<platform::ProcProcessTable>(proc, runtime);
      options.make_pdh_monitor = [] { return std::unique_ptr<hardware::PDHMonitor>(); };
      options.make_gpu_monitor = [] { return std::unique_ptr<hardware::D3DKMTGpuMonitor>(); };
      options.make_network_monitor = [] { return std::unique_ptr<hardware::ProcessNetworkSource>(); };
      options.checks = hardware::ExecutableCheckSources{};
      return std::make_unique<hardware::ProcessMonitor>(options);
    };
    hardware::DiskInventoryOptions disks;
    disks.runtime = runtime;
    disks.smartctl_enabled = [] { return false; };
    sources.disk_inventory = std::make_shared<hardware::DiskInventory>(disks);
    return sources;
  }

  std::shared_ptr<platform::FakeRuntime> runtime = std::make_shared<platform::FakeRuntime>();

 private:
  brenmoor::testing::TempFolder folder_;
};

}  // namespace brenmoor::service::testing
