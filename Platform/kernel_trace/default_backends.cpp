/*
 * Builds the list of collectors a session tries in order, with eBPF ahead of the socket counters
 * as fallback.
 */
#include "Platform/kernel_trace/trace_backends.h"

namespace krabs {

std::vector<std::shared_ptr<trace_backend>> default_backends(const std::shared_ptr<brenmoor::platform::Runtime>& runtime) {
  std::vector<std::shared_ptr<trace_backend>> backends;
  if (auto bpf = make_bpf_backend()) backends.push_back(std::move(bpf));
  backends.push_back(make_socket_counter_backend(runtime));
  return backends;
}

}  // namespace krabs
