#include "Platform/kernel_trace/trace_backends.h"

namespace krabs {

// This build was made without clang, bpftool, libbpf or kernel type information.
std::shared_ptr<trace_backend> make_bpf_backend() { return nullptr; }

}  // namespace krabs
