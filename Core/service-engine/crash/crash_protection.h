#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/crash/crash_signals.h"
#include "Platform/crash/fixed_text.h"

// Crash protection of the service host: reports and dumps for faults,
// aborts and terminations, and the exit codes the process ends with.
//
// The process entry calls, in this order, before anything else:
//   InstallCrashProtection();   // EarlyCrashFilter in force
//   InstallCrashHandlers();     // final filter, terminate and abort handlers
// then, once it has created the crash folder and pointed the logger at the
// data folder:
//   SetCrashDumpDirectory(<data folder>/crash-dumps);
//   RefreshCrashLogTargets(<LOG_TO_FILES>);
// and start-up calls RefreshCrashLogTargets again after it has applied the
// configuration to the logger.
//
// The handlers run inside signal handlers (or, for the terminate handler,
// on a thread that may hold any lock), so they never ask the logger or the
// configuration: they use what the calls above stored beforehand.
namespace Brenmoor {

// Gives the main thread an 8 MiB alternate signal stack, prepares the stack
// walker and the system-log sender, and makes EarlyCrashFilter the handler
// of SIGSEGV, SIGBUS, SIGFPE and SIGILL.
void InstallCrashProtection();

// Makes BrenmoorUnhandledExceptionFilter the fault handler (replacing
// EarlyCrashFilter), BrenmoorTerminateHandler the terminate handler and
// SigAbortHandler the SIGABRT handler, in this order.
void InstallCrashHandlers();

// The folder of the final filter's dumps; empty (the executable's folder)
// until the process entry has created it.
void SetCrashDumpDirectory(const std::filesystem::path& folder);

// Takes the logger's log folder and file-logging switch as they are now,
// and the configuration's LOG_TO_FILES, for the crash log and the handlers'
// log lines. Call it outside any handler, after the logger has its root.
void RefreshCrashLogTargets(bool log_to_files);

// Takes the local time's present offset from UTC for the handlers' time
// stamps and file names (a handler cannot ask the time-zone rules itself).
// The service host calls it while it runs, so that crash times follow a
// change to or from daylight saving time as the log lines do.
void RefreshCrashClock();

// Fault handler while crash protection is being installed: files beside
// the executable ("CRASH_DETECTED.txt", "Brenmoor_CRASH_REPORT_<time>.txt",
// "Brenmoor_ALL_CRASHES.log", "Brenmoor_CRASH_<time>.dmp"), the report on
// the standard error stream and in the system log. The process then ends
// with the signal.
void EarlyCrashFilter(const brenmoor::platform::FaultInfo& fault);

// Fault handler for the rest of the process's life: a dump in the crash
// folder, the "FATAL CRASH DETECTED!" record in "brenmoor_crash.log", the
// log and the system log; then the process ends with the signal. Writes
// nothing while the service is stopping, and reports one fault per process.
void BrenmoorUnhandledExceptionFilter(const brenmoor::platform::FaultInfo& fault);

// Terminate handler: records "TERMINATE HANDLER CALLED", writes the
// "_terminate" dump and ends the process with 4 (0, silently, while the
// service is stopping).
[[noreturn]] void BrenmoorTerminateHandler();

// SIGABRT handler: logs, writes the "_abort" dump and ends the process with
// 3 (0, silently, while the service is stopping). Returns only when the
// abort came from inside the handler itself.
void SigAbortHandler(int signal_number);

// Writes "brenmoor_crash_DDMMYYYY_HHMMSS[_<reason>].dmp" of the calling
// thread, without fault information, into the data folder's "crash-dumps"
// (the executable's folder when there is no data folder). Async-signal-safe.
void WriteReasonMinidump(std::string_view reason);

// Builds the early report's "Stack Trace:" text: up to 20 frames from the
// faulting instruction on. Async-signal-safe.
void BuildStackTraceText(const brenmoor::platform::FaultInfo& fault, brenmoor::platform::TextBuffer& out);

}  // namespace Brenmoor
