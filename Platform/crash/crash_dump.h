#pragma once

#include <string_view>

#include "Platform/crash/crash_files.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::platform {

// What goes into one crash dump besides what the dump writer finds itself.
struct CrashDumpContent {
  std::string_view reason;              // e.g. "fault", "abort", "terminate"
  std::string_view time_text;           // the crash time as the caller prints it
  const FaultInfo* fault = nullptr;     // null for a dump without fault information
  bool demangle = false;                // only outside signal handlers: it allocates
};

// Writes a crash dump of the calling thread into `file`: the process and
// thread, the fault (signal, code, addresses, registers) when there is one,
// every frame of the calling thread's stack (from the faulting instruction
// on, when there is a fault) with module, offset and symbol, and a copy of
// /proc/self/maps. Plain text, so it needs no tool to read. Without
// `demangle` it is async-signal-safe. False when a write failed.
bool WriteCrashDump(CrashFile& file, const CrashDumpContent& content);

}  // namespace brenmoor::platform
