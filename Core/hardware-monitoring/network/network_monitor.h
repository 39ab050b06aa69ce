#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/network_adapter_info.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// A host whose echo replies give the network latency, and the word that
// labels it.
struct LatencyTarget {
  std::string address;
  std::string label;
};

// Names the comma-separated addresses that take the place of the default
// targets; with it set, gateways are not asked either.
inline constexpr char kLatencyHostsVariable[] = "BRENMOOR_LATENCY_HOSTS";

// Four public resolvers of four providers, asked in turn.
std::vector<LatencyTarget> DefaultLatencyTargets();

struct NetworkMonitorOptions {
  std::shared_ptr<platform::Runtime> runtime = platform::SystemRuntime();
  // The machine's tables when null.
  std::shared_ptr<platform::NetTables> tables;
  std::vector<LatencyTarget> latency_targets = DefaultLatencyTargets();
  // Whether the adapters' gateways are asked when no target answers.
  bool ask_gateways = std::getenv(kLatencyHostsVariable) == nullptr;
  std::chrono::milliseconds ping_timeout{1000};
};

// The machine's network adapters with their identity, addresses, link and
// driver details, traffic counters, rates, link utilisation and one latency
// figure. Callers on several threads may share one monitor: every call runs
// under the monitor's lock, pings included.
class NetworkMonitor {
 public:
  explicit NetworkMonitor(NetworkMonitorOptions options = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Nothing to prepare: always true.
  bool Initialize();

  // The adapters (loopback and tunnels left out), listed afresh at most
  // every 5 s, with the latest rates laid over them.
  std::vector<NetworkAdapterInfo> GetNetworkAdapters();

  // Samples every adapter's counters and works out its rates since its
  // previous sample.
  void UpdateStatistics();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenmoor::hardware
