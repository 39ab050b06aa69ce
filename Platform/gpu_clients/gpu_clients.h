#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What processes use of the graphics adapters. The kernel's graphics drivers
// account busy time per engine and memory per region to each open client
// (one per opened device file), and show both in the file-descriptor
// information of the processes that hold the client.

namespace brenmoor::platform {

struct GpuAdapterListing {
  std::string card;         // "card0"
  std::string pci_address;  // "0000:00:02.0"; empty for a device on no PCI bus
  std::string driver;       // "i915", "amdgpu"
};

// Where a region's memory lives, as the adapter sees it.
enum class GpuMemoryKind {
  kDedicated,  // the adapter's own memory
  kShared,     // system memory the adapter reaches through its aperture
};

// One client of a process.
struct GpuClientUsage {
  std::string pci_address;  // the adapter; empty when the driver does not say
  std::string client_id;
  // Busy time per engine as the driver names it ("render", "gfx"), in ns.
  std::map<std::string, std::uint64_t> engine_busy_ns;
  // Memory the client holds, in bytes, by where it lives.
  std::uint64_t dedicated_bytes = 0;
  std::uint64_t shared_bytes = 0;
};

struct ProcessGpuClients {
  std::string name;  // the executable's file name, "Unknown" when hidden
  // Each client once, however many descriptors refer to it.
  std::vector<GpuClientUsage> clients;
};

class GpuClients {
 public:
  virtual ~GpuClients() = default;

  // The graphics adapters, in card order; firmware frame buffers and
  // virtual display devices, which do no rendering, are left out.
  virtual std::vector<GpuAdapterListing> ListAdapters() = 0;
  // Every running process id, ascending.
  virtual std::vector<std::uint32_t> ListProcessIds() = 0;
  // The process's clients; empty when its descriptors cannot be read (it
  // ended, or belongs to another user).
  virtual std::optional<ProcessGpuClients> ReadProcessClients(std::uint32_t pid) = 0;
};

class DrmGpuClients final : public GpuClients {
 public:
  DrmGpuClients(std::filesystem::path sys_root = "/sys", std::filesystem::path proc_root = "/proc");

  std::vector<GpuAdapterListing> ListAdapters() override;
  std::vector<std::uint32_t> ListProcessIds() override;
  std::optional<ProcessGpuClients> ReadProcessClients(std::uint32_t pid) override;

 private:
  std::filesystem::path sys_root_;
  std::filesystem::path proc_root_;
};

// Which kind of memory a driver's region name stands for ("vram", "local0"
// dedicated; "gtt", "system", "cpu" shared); empty for a name not known.
std::optional<GpuMemoryKind> ClassifyGpuMemoryRegion(std::string_view region);

}  // namespace brenmoor::platform
