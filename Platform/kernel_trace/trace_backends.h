#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/kernel_trace/kernel_trace.h"

// The collectors behind a kernel trace session on Linux.

namespace krabs {

// The eBPF program on the kernel's TCP and UDP send and receive paths; null
// when this build has no eBPF support.
std::shared_ptr<trace_backend> make_bpf_backend();

// Byte-counter deltas of every TCP socket (bytes acknowledged and received,
// from the socket diagnostics of the kernel), read every `interval` and
// handed on as send and receive records of the socket's owner. Coarser than
// the eBPF trace: traffic of a socket that opens and closes between two
// readings is not seen.
std::shared_ptr<trace_backend> make_socket_counter_backend(std::shared_ptr<brenmoor::platform::Runtime> runtime,
                                                           std::filesystem::path proc_root = "/proc",
                                                           std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace krabs
