#pragma once

#include <cstddef>
#include <cstdint>

namespace brenmoor::platform {

inline constexpr int kMaxStackFrames = 64;
inline constexpr std::size_t kMaxSymbolLength = 256;

// One frame of a stack, resolved as far as the module files allow.
struct StackFrame {
  std::uintptr_t address = 0;
  // Path of the module that holds the address; empty when none does. It
  // points into the loader's own records, valid while the module is loaded.
  const char* module = "";
  // The address relative to the module's link address, which is what
  // addr2line and similar tools take together with the module's path.
  std::uintptr_t module_offset = 0;
  bool has_symbol = false;
  char symbol[kMaxSymbolLength] = {};  // as in the symbol table: mangled
  std::uintptr_t symbol_offset = 0;    // the address minus the symbol's start
};

// Return addresses of the calling thread, innermost first; at most
// `max_count`. Async-signal-safe once PrepareCrashHandling has run.
int CaptureStack(std::uintptr_t* addresses, int max_count);

// Resolves `count` addresses into `frames`. All of them are return
// addresses except `exact_address` (the faulting instruction, 0 for none),
// which is looked up as it is. Async-signal-safe: the module comes from the
// loader's lock-free lookup, the symbol from the module file's own symbol
// table, read with open/read into fixed buffers.
void ResolveFrames(const std::uintptr_t* addresses, int count, std::uintptr_t exact_address, StackFrame* frames);

// Replaces mangled C++ names by their readable form. It allocates, so it
// must not run inside a signal handler.
void DemangleFrames(StackFrame* frames, int count);

}  // namespace brenmoor::platform
