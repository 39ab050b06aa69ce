#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the process monitor asks of its neighbours: the per-process network
// figures and the services a service host runs.

namespace brenmoor::hardware {

// One process's network figures; all zero for a process not known.
struct ProcessNetworkFigures {
  double recv_bytes_per_sec = 0.0;
  double send_bytes_per_sec = 0.0;
  std::uint64_t total_recv_bytes = 0;
  std::uint64_t total_send_bytes = 0;
  std::uint32_t connections = 0;
};

// The per-process network monitor as the process monitor uses it.
class ProcessNetworkSource {
 public:
  virtual ~ProcessNetworkSource() = default;
  virtual bool Initialize() = 0;
  // Safe to call while the monitor's own threads run.
  virtual ProcessNetworkFigures GetProcessStats(std::uint32_t pid) = 0;
};

// One service that runs in a service host process.
struct HostedService {
  std::string name;
  // Its configuration: empty when it cannot be read.
  std::optional<std::string> binary_path;
  // The library the host loads for it; empty text when it has none.
  std::string library_path;
};

// The services of the service manager by the process that runs them.
class ServiceHostDirectory {
 public:
  virtual ~ServiceHostDirectory() = default;
  // The services run by `pid`, in the manager's order; empty when the
  // services cannot be listed at all.
  virtual std::optional<std::vector<HostedService>> ServicesOfProcess(std::uint32_t pid) = 0;
};

}  // namespace brenmoor::hardware
