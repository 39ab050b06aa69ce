#pragma once

#include <cstddef>
#include <cstdint>

namespace brenmoor::platform {

// What kind of fault stopped a thread, as far as the processor tells.
enum class FaultKind {
  AccessViolation,      // SIGSEGV or SIGBUS on an address that is not the stack's edge
  IntegerDivideByZero,  // SIGFPE with FPE_INTDIV
  StackOverflow,        // SIGSEGV at the stack pointer's edge
  Other,                // SIGILL, other SIGFPE codes, signals sent by another process
};

// Whether the faulting access read or wrote; Unknown where the processor's
// fault record does not say (anything but an x86-64 page fault).
enum class FaultAccess { Unknown, Read, Write };

// One fault, as the signal trampoline saw it. Plain data: safe to read in
// the handler.
struct FaultInfo {
  int signal_number = 0;
  int signal_code = 0;
  FaultKind kind = FaultKind::Other;
  FaultAccess access = FaultAccess::Unknown;
  std::uintptr_t fault_address = 0;        // the address the access aimed at
  std::uintptr_t instruction_address = 0;  // where the thread stood
  std::uintptr_t stack_pointer = 0;
  const void* machine_context = nullptr;   // the signal's ucontext, for the register dump
};

// Called on the faulting thread inside the signal handler. When it returns,
// the default action is restored and the signal raised again, so the
// process ends with that signal (and a core file where the system keeps
// them). It must stay async-signal-safe.
using FaultHandler = void (*)(const FaultInfo& fault);

// Called inside the SIGABRT handler; must stay async-signal-safe.
using AbortSignalHandler = void (*)(int signal_number);

// Prepares the process for crash handling; call once, early, on the main
// thread. Gives the calling thread an alternate signal stack of
// `alternate_stack_bytes` (so a stack overflow can still be reported),
// warms up the unwinder (its first use loads libgcc_s, which allocates) and
// remembers the executable's path. Later calls do nothing.
void PrepareCrashHandling(std::size_t alternate_stack_bytes);

// Gives the calling thread an alternate signal stack of the size given to
// PrepareCrashHandling, so that a stack overflow on this thread is reported
// too; it is given back when the thread ends. Call first thing in a thread's
// body. Does nothing before PrepareCrashHandling or when the thread has one.
void PrepareThreadCrashStack();

// Routes SIGSEGV, SIGBUS, SIGFPE and SIGILL to `handler`, on the alternate
// stack where the thread has one. A later call replaces the handler.
void InstallFaultHandler(FaultHandler handler);

// Routes SIGABRT to `handler`, on the alternate stack where there is one.
void InstallAbortSignalHandler(AbortSignalHandler handler);

// "SIGSEGV", "SIGABRT", ...; "signal" for any other number.
const char* SignalName(int signal_number);

// The full path of the executable as read at preparation; empty before.
const char* CrashExecutablePath();

// Async-signal-safe process facts.
std::uint64_t CurrentThreadId();
std::uint64_t CurrentProcessId();
std::int64_t MonotonicNanoseconds();

// Ends the process at once with `exit_code`: no destructors, no exit
// handlers, no flushing of C streams. Async-signal-safe.
[[noreturn]] void EndProcess(int exit_code);

// Parks the calling thread until another thread ends the process; for a
// second crash that must not cut short the report of the first.
[[noreturn]] void WaitForProcessEnd();

}  // namespace brenmoor::platform
