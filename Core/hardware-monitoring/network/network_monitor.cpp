/*
 * Lists the machine's network adapters and adds traffic rates, link use and a latency figure to
 * them. Two public calls drive it, both under mutex_: UpdateStatistics samples the counters and
 * stores the result in stats_by_id_, and GetNetworkAdapters returns the cached or freshly read
 * list with those stored figures copied over it. Rates therefore move only when UpdateStatistics
 * runs. A fresh listing may also start a background probe, which pings one target, then possibly
 * the gateways, and leaves its figure under latency_mutex_ for later calls to pick up.
 */
#include "Core/hardware-monitoring/network/network_monitor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

using platform::InterfaceKind;
using platform::OperationalState;

constexpr std::chrono::seconds kRefreshInterval{5};
// A minimum gap, not a period: probes start only from Enumerate, so no echo is sent while nobody
// asks for adapters.
constexpr std::chrono::seconds kLatencyInterval{120};
// The host shown while no echo has ever come back; the figure is then 0.
constexpr const char* kLatencyUnavailable = "Unavailable";
// Doubles as a marker: ScheduleLatencyProbe compares a gateway with this text to pass over
// adapters that have none.
constexpr const char* kNotAssigned = "Not assigned";

std::int64_t Nanoseconds(platform::SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string ConnectionType(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::kEthernet: return "Ethernet";
    case InterfaceKind::kPpp: return "PPP";
    case InterfaceKind::kLoopback: return "Loopback";
    case InterfaceKind::kAtm: return "ATM";
    case InterfaceKind::kWireless: return "Wi-Fi";
    case InterfaceKind::kFireWire: return "FireWire";
    default: return "Other";
  }
}

std::string ConnectionState(OperationalState state) {
  switch (state) {
    case OperationalState::kUp: return "Connected";
    case OperationalState::kDown: return "Disconnected";
    case OperationalState::kTesting: return "Testing";
    case OperationalState::kDormant: return "Dormant";
    case OperationalState::kNotPresent: return "Not Present";
    case OperationalState::kLowerLayerDown: return "Cable Unplugged";
    default: return "Unknown";
  }
}

// Linux reports no physical medium apart from the interface type.
std::string PhysicalMedium(InterfaceKind kind) {
  if (kind == InterfaceKind::kWireless) return "Wireless";
  if (kind == InterfaceKind::kEthernet) return "Ethernet";
  return "Unknown";
}

// No duplex setting is read; the text is inferred from kind and speed. Ethernet at 1000 Mbit/s
// gives "Full", at 100 "Full (likely)", and at 0 "Unknown".
std::string DuplexMode(InterfaceKind kind, std::uint64_t link_speed_mbps) {
  if (kind == InterfaceKind::kWireless) return "N/A (Wireless)";
  if (kind != InterfaceKind::kEthernet) return "N/A";
  if (link_speed_mbps >= 1000) return "Full";
  if (link_speed_mbps >= 1) return "Full (likely)";
  return "Unknown";
}

// The match is case-sensitive and the first name in the list wins, so a text naming both Realtek
// and Intel gives Realtek.
std::string Manufacturer(const std::string& description) {
  for (const char* maker : {"Realtek", "Intel", "Broadcom"}) {
    if (description.find(maker) != std::string::npos) return maker;
  }
  return "Generic";
}

// Throughput is both directions added together, so a full-duplex link can pass its one-way speed:
// 800 down plus 700 up on 1000 Mbit/s would be 150 and is cut to 100. A speed of 0 returns early,
// before the division.
double Utilization(double throughput_mbps, std::uint64_t link_speed_mbps) {
  if (link_speed_mbps == 0) return 0.0;
  return std::min(100.0, throughput_mbps / static_cast<double>(link_speed_mbps) * 100.0);
}

void ApplyCounters(NetworkAdapterInfo& adapter, const platform::InterfaceCounters& counters) {
  adapter.bytes_sent = counters.bytes_sent;
  adapter.bytes_received = counters.bytes_received;
  adapter.packets_sent = counters.packets_sent;
  adapter.packets_received = counters.packets_received;
  adapter.errors_sent = counters.errors_sent;
  adapter.errors_received = counters.errors_received;
  adapter.mtu_size = counters.mtu;
  adapter.packets_discarded_in = counters.discards_in;
  adapter.packets_discarded_out = counters.discards_out;
  adapter.multicast_packets_in = adapter.multicast_packets_out = 0;
  adapter.broadcast_packets_in = adapter.broadcast_packets_out = 0;
}

// The whole text must be digits that fit 32 bits: "12" gives 12, while "12a" stops before the end
// and is refused, as are an empty text and a number that overflows.
std::optional<std::uint32_t> ParseIndex(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<LatencyTarget> DefaultLatencyTargets() {
  // Test runs point the echo at hosts of their own (loopback), so that no
  // service they start sends echo requests off the machine.
  if (const char* hosts = std::getenv(kLatencyHostsVariable); hosts != nullptr && *hosts != '\0') {
    std::vector<LatencyTarget> targets;
    std::string list = hosts;
    // After the last comma find gives npos, which min turns into the end of the text, so the last
    // piece is taken too. Empty pieces are skipped: "a,,b" gives a and b. The last piece sets
    // begin to size + 1, which ends the loop.
    for (std::size_t begin = 0; begin <= list.size();) {
      const std::size_t end = std::min(list.find(',', begin), list.size());
      if (end > begin) targets.push_back({list.substr(begin, end - begin), "Configured"});
      begin = end + 1;
    }
    return targets;
  }
  return {{"1.1.1.1", "Cloudflare"}, {"8.8.8.8", "Google"}, {"9.9.9.9", "Quad9"}, {"208.67.222.222", "OpenDNS"}};
}

class NetworkMonitor::Impl {
 public:
  explicit Impl(NetworkMonitorOptions options) : options_(std::move(options)) {
    if (!options_.tables) options_.tables = platform::MakeLinuxNetTables();
    if (!options_.runtime) options_.runtime = platform::SystemRuntime();
  }

  // The stop request comes first so that a running probe asks no further gateway; a ping already
  // under way is waited for. Joining with mutex_ held cannot deadlock, because the probe takes
  // only latency_mutex_.
  ~Impl() {
    probe_stop_.Request();
    std::lock_guard lock(mutex_);
    probe_thread_.Join();
  }

  // Latency is written to the returned copy alone, so the cached adapters_ never carry an old
  // figure.
  std::vector<NetworkAdapterInfo> GetNetworkAdapters() {
    std::lock_guard lock(mutex_);
    std::vector<NetworkAdapterInfo> list = AdapterList();
    ApplyLatency(list);
    return list;
  }

  void UpdateStatistics() {
    std::lock_guard lock(mutex_);
    // Each adapter here is a copy; what this pass works out reaches callers only through
    // stats_by_id_, which Overlay reads.
    for (NetworkAdapterInfo adapter : AdapterList()) {
      if (const auto entry = stats_by_id_.find(adapter.adapter_id); entry != stats_by_id_.end()) {
        adapter.prev_bytes_sent = entry->second.prev_bytes_sent;
        adapter.prev_bytes_received = entry->second.prev_bytes_received;
        adapter.prev_sample_time = entry->second.prev_sample_time;
      }
      const auto index = ParseIndex(adapter.adapter_id);
      if (!index) continue;
      // When the counters cannot be read, the stored sample stays as it was, and the next good
      // reading spans the longer time.
      const auto counters = options_.tables->ReadCounters(*index);
      if (!counters) continue;

      const std::int64_t now = Nanoseconds(options_.runtime->SteadyNow());
      // Whole milliseconds: two calls within one millisecond give 0, and the rates are then kept
      // instead of dividing by zero.
      const std::int64_t elapsed_ms = (now - adapter.prev_sample_time) / 1'000'000;
      if (adapter.prev_sample_time > 0 && elapsed_ms > 0) {
        // A counter that went down (reset, driver reload) counts as no traffic.
        const std::uint64_t sent =
            counters->bytes_sent >= adapter.prev_bytes_sent ? counters->bytes_sent - adapter.prev_bytes_sent : 0;
        const std::uint64_t received = counters->bytes_received >= adapter.prev_bytes_received
                                           ? counters->bytes_received - adapter.prev_bytes_received
                                           : 0;
        // Bytes times 8 are bits, bits per millisecond are kilobits per second, and a further 1000
        // gives megabits: 1,250,000 bytes in 1000 ms are 10 Mbit/s.
        adapter.upload_mbps = static_cast<double>(sent) * 8.0 / static_cast<double>(elapsed_ms) / 1000.0;
        adapter.download_mbps = static_cast<double>(received) * 8.0 / static_cast<double>(elapsed_ms) / 1000.0;
        adapter.throughput_mbps = adapter.download_mbps + adapter.upload_mbps;
        adapter.network_utilization_percent = Utilization(adapter.throughput_mbps, adapter.link_speed_mbps);
      }
      ApplyCounters(adapter, *counters);
      // The baseline moves on even when no rate was worked out, so bytes and time always come from
      // the same sample.
      adapter.prev_bytes_sent = counters->bytes_sent;
      adapter.prev_bytes_received = counters->bytes_received;
      adapter.prev_sample_time = now;
      stats_by_id_[adapter.adapter_id] = adapter;
    }
  }

 private:
  // Returns a list the caller may change. Within five seconds of the last listing it is the cached
  // one with the newest samples laid over it; otherwise the interfaces are read again. Needs
  // mutex_ held.
  std::vector<NetworkAdapterInfo> AdapterList() {
    const std::int64_t now = Nanoseconds(options_.runtime->SteadyNow());
    if (adapters_.empty() || now - last_refresh_ >= std::chrono::nanoseconds(kRefreshInterval).count()) {
      return Enumerate();
    }
    std::vector<NetworkAdapterInfo> copy = adapters_;
    Overlay(copy);
    return copy;
  }

  // Lays the last sample over the records, counters as well as rates, so that totals and rates
  // belong to the same moment. Fields left out here, such as the MTU and the discard counts, keep
  // the values of the listing.
  void Overlay(std::vector<NetworkAdapterInfo>& list) const {
    for (auto& adapter : list) {
      const auto entry = stats_by_id_.find(adapter.adapter_id);
      if (entry == stats_by_id_.end()) continue;
      const NetworkAdapterInfo& stats = entry->second;
      adapter.download_mbps = stats.download_mbps;
      adapter.upload_mbps = stats.upload_mbps;
      adapter.throughput_mbps = stats.throughput_mbps;
      adapter.network_utilization_percent = stats.network_utilization_percent;
      adapter.bytes_sent = stats.bytes_sent;
      adapter.bytes_received = stats.bytes_received;
      adapter.packets_sent = stats.packets_sent;
      adapter.packets_received = stats.packets_received;
      adapter.errors_sent = stats.errors_sent;
      adapter.errors_received = stats.errors_received;
      adapter.prev_bytes_sent = stats.prev_bytes_sent;
      adapter.prev_bytes_received = stats.prev_bytes_received;
      adapter.prev_sample_time = stats.prev_sample_time;
    }
  }

  std::vector<NetworkAdapterInfo> Enumerate() {
    std::vector<NetworkAdapterInfo> list;
    for (const auto& item : options_.tables->ListAdapters()) {
      if (item.kind == InterfaceKind::kLoopback || item.kind == InterfaceKind::kTunnel) continue;
      NetworkAdapterInfo adapter;
      // An interface may be named with any bytes; the adapter record goes
      // into messages and JSON, which take only UTF-8.
      adapter.adapter_name = brenmoor::text::ValidUtf8(item.name);
      adapter.description = brenmoor::text::ValidUtf8(item.description);
      adapter.adapter_id = std::to_string(item.index);
      // An interface without counters has no known state and counts as not connected, so it gets
      // no latency and its gateway is not pinged.
      adapter.is_connected = item.counters && item.counters->state == OperationalState::kUp;
      adapter.is_wireless = item.kind == InterfaceKind::kWireless;
      adapter.connection_type = ConnectionType(item.kind);
      adapter.mac_address = item.mac_address;
      if (item.ipv4_address) {
        adapter.ip_address = *item.ipv4_address;
        adapter.subnet_mask = platform::PrefixToMask(item.ipv4_prefix_length);
      } else {
        adapter.ip_address = adapter.subnet_mask = kNotAssigned;
      }
      adapter.dhcp_enabled = item.dhcp_enabled;
      adapter.default_gateway = item.ipv4_gateway.value_or(kNotAssigned);
      adapter.dns_servers = item.dns_servers;
      adapter.prev_sample_time = Nanoseconds(options_.runtime->SteadyNow());

      if (item.counters) {
        const auto& counters = *item.counters;
        // Rounded down to whole megabits: 1,000,000,000 bits give 1000, and less than 1,000,000
        // gives 0, which Utilization and DuplexMode treat as unknown.
        adapter.link_speed_mbps = counters.link_speed_bits / 1'000'000;
        ApplyCounters(adapter, counters);
        adapter.physical_medium = PhysicalMedium(item.kind);
        adapter.connection_state = ConnectionState(counters.state);
        adapter.duplex_mode = DuplexMode(item.kind, adapter.link_speed_mbps);
      }

      // "N/A" means that neither value was reported. If just one is missing or empty, that one
      // reads "Unknown" and the other is kept.
      if (!item.driver_version && !item.driver_date) {
        adapter.driver_version = adapter.driver_date = "N/A";
      } else {
        adapter.driver_version = item.driver_version.value_or("").empty() ? "Unknown" : *item.driver_version;
        adapter.driver_date = item.driver_date.value_or("").empty() ? "Unknown" : *item.driver_date;
      }

      // A new adapter's own counters become its baseline, so its first rate covers the time since
      // this listing and not all traffic since boot. A known adapter takes its baseline from the
      // store; using the fresh counters would lose the bytes since its last sample.
      if (const auto entry = stats_by_id_.find(adapter.adapter_id); entry == stats_by_id_.end()) {
        adapter.prev_bytes_sent = adapter.bytes_sent;
        adapter.prev_bytes_received = adapter.bytes_received;
        stats_by_id_[adapter.adapter_id] = adapter;
      } else {
        const NetworkAdapterInfo& stats = entry->second;
        adapter.prev_bytes_sent = stats.prev_bytes_sent;
        adapter.prev_bytes_received = stats.prev_bytes_received;
        adapter.prev_sample_time = stats.prev_sample_time;
        adapter.download_mbps = stats.download_mbps;
        adapter.upload_mbps = stats.upload_mbps;
        adapter.throughput_mbps = stats.throughput_mbps;
        adapter.network_utilization_percent = stats.network_utilization_percent;
      }

      adapter.manufacturer = Manufacturer(adapter.description);
      adapter.model = adapter.description;
      // The bare name "Ethernet" tells adapters apart badly, so the description replaces it,
      // unless that is just as plain: "Ethernet 2" (10 characters) leaves the name alone,
      // "Ethernet Adapter" (16) replaces it.
      if (adapter.adapter_name == "Ethernet" && !adapter.description.empty() &&
          !(adapter.description.find("Ethernet") != std::string::npos && adapter.description.size() < 16)) {
        adapter.adapter_name = adapter.description;
      }
      list.push_back(std::move(adapter));
    }

    // An empty listing does not wipe the cache: the previous list is returned, and last_refresh_
    // stays put so that the next call reads the interfaces again once the cache is due.
    if (list.empty()) return adapters_;
    Overlay(list);
    ScheduleLatencyProbe(list);
    adapters_ = list;
    last_refresh_ = Nanoseconds(options_.runtime->SteadyNow());
    return list;
  }

  // Echo requests wait up to their timeout each, so they run on a thread of
  // their own: callers only ever read the last figure. Under mutex_.
  void ScheduleLatencyProbe(const std::vector<NetworkAdapterInfo>& list) {
    const std::int64_t now = Nanoseconds(options_.runtime->SteadyNow());
    if (probing_ || probe_stop_.Requested()) return;
    // probe_started_ is needed because 0 in last_latency_check_ is no marker: a steady clock may
    // itself be under 120 s, and the first probe would then be held back.
    if (probe_started_ && now - last_latency_check_ < std::chrono::nanoseconds(kLatencyInterval).count()) return;
    std::optional<LatencyTarget> target;
    if (!options_.latency_targets.empty()) {
      // One target per probe, in turn: with four targets the index runs 0, 1, 2, 3, 0. An empty
      // list leaves target unset and the probe goes straight to the gateways.
      target = options_.latency_targets[next_target_];
      next_target_ = (next_target_ + 1) % options_.latency_targets.size();
    }
    std::vector<std::string> gateways;
    // The gateways are copied out now, under mutex_, because the probe thread must not touch the
    // adapter list. With ask_gateways off the loop runs over an empty vector.
    for (const auto& adapter : options_.ask_gateways ? list : std::vector<NetworkAdapterInfo>{}) {
      if (!adapter.is_connected || adapter.default_gateway.empty() || adapter.default_gateway == "0.0.0.0" ||
          adapter.default_gateway == kNotAssigned) {
        continue;
      }
      gateways.push_back(adapter.default_gateway);
    }
    // The earlier thread has already cleared probing_, its last step, so this join hardly waits.
    // It must come before the handle is assigned anew.
    probe_thread_.Join();
    probe_started_ = true;
    // Set before the thread starts; set afterwards, it could overwrite the false of a probe that
    // had already ended, and no probe would run again.
    probing_ = true;
    last_latency_check_ = now;
    // The lambda owns its target and gateways. It also reads options_ without a lock, which holds
    // because tables and ping_timeout do not change after construction.
    probe_thread_ = options_.runtime->StartThread(
        "net-latency", [this, target = std::move(target), gateways = std::move(gateways)] {
          std::optional<double> measured;
          std::string host;
          if (target) {
            measured = Ping(target->address);
            host = target->label;
          }
          // Gateways are a fallback: the loop is skipped once the target has answered, and ends at
          // the first gateway that does.
          for (std::size_t i = 0; !measured && i < gateways.size() && !probe_stop_.Requested(); ++i) {
            measured = Ping(gateways[i]);
            host = "Gateway";
          }
          {
            std::lock_guard lock(latency_mutex_);
            // A failed probe does not erase an earlier good figure; "Unavailable" with 0 is stored
            // only when there has been none.
            if (measured) {
              current_latency_ms_ = *measured;
              current_latency_host_ = host;
            } else if (current_latency_host_.empty() || current_latency_host_ == kLatencyUnavailable) {
              current_latency_ms_ = 0.0;
              current_latency_host_ = kLatencyUnavailable;
            }
          }
          probing_ = false;
        });
  }

  void ApplyLatency(std::vector<NetworkAdapterInfo>& list) const {
    std::lock_guard lock(latency_mutex_);
    for (auto& adapter : list) {
      if (!adapter.is_connected) continue;
      adapter.latency_ms = current_latency_ms_;
      adapter.latency_host = current_latency_host_.empty() ? kLatencyUnavailable : current_latency_host_;
    }
  }

  // A reply time of zero or less is treated as no answer, so the caller moves on to the next host.
  std::optional<double> Ping(const std::string& host) {
    const auto result = options_.tables->Ping(host, options_.ping_timeout);
    if (!result || *result <= 0.0) return std::nullopt;
    return result;
  }

  NetworkMonitorOptions options_;
  std::mutex mutex_;  // serialises callers; taken before latency_mutex_
  std::vector<NetworkAdapterInfo> adapters_;
  std::int64_t last_refresh_ = 0;
  // Keyed by adapter_id. Besides the rates it holds the baseline for the next sample, so clearing
  // it would restart the measurement.
  std::map<std::string, NetworkAdapterInfo> stats_by_id_;
  // The probe: its thread, its schedule (mutex_) and its result.
  platform::StopSignal probe_stop_;
  platform::RuntimeThread probe_thread_;
  // Atomic because the probe thread clears it without mutex_, while callers read and set it under
  // that lock.
  std::atomic<bool> probing_{false};
  bool probe_started_ = false;
  std::int64_t last_latency_check_ = 0;
  std::size_t next_target_ = 0;
  mutable std::mutex latency_mutex_;  // guards the two below
  double current_latency_ms_ = 0.0;
  std::string current_latency_host_;  // empty: no probe has ended yet
};

NetworkMonitor::NetworkMonitor(NetworkMonitorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
NetworkMonitor::~NetworkMonitor() = default;

bool NetworkMonitor::Initialize() { return true; }

std::vector<NetworkAdapterInfo> NetworkMonitor::GetNetworkAdapters() { return impl_->GetNetworkAdapters(); }

void NetworkMonitor::UpdateStatistics() { impl_->UpdateStatistics(); }

}  // namespace brenmoor::hardware
