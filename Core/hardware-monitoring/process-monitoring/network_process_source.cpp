/*
 * Wraps a NetworkProcessMonitor in the ProcessNetworkSource interface, so that a caller holding
 * the base pointer starts it through Initialize and then asks for the rates, totals and
 * connections of one pid at a time.
 */
#include "Core/hardware-monitoring/process-monitoring/network_process_source.h"

namespace brenmoor::hardware {
namespace {

class NetworkProcessSource final : public ProcessNetworkSource {
 public:
  explicit NetworkProcessSource(NetworkProcessMonitorOptions options) : monitor_(std::move(options)) {}

  bool Initialize() override { return monitor_.Initialize(); }

  ProcessNetworkFigures GetProcessStats(std::uint32_t pid) override {
    const ProcessNetworkStats stats = monitor_.GetProcessStats(pid);
    // Filled by position, so the order here must follow the field order of ProcessNetworkFigures.
    return ProcessNetworkFigures{stats.recv_bytes_per_sec, stats.send_bytes_per_sec, stats.total_recv_bytes,
                                 stats.total_send_bytes, stats.connections};
  }

 private:
  // Its destruction ends its threads.
  NetworkProcessMonitor monitor_;
};

}  // namespace

std::unique_ptr<ProcessNetworkSource> MakeNetworkProcessSource(NetworkProcessMonitorOptions options) {
  return std::make_unique<NetworkProcessSource>(std::move(options));
}

}  // namespace brenmoor::hardware
