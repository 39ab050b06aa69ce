#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "Platform/crash/crash_signals.h"

namespace brenmoor::platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// A fault this close to the stack pointer is the stack running into its
// guard: pushes and probes touch at most a few pages beyond it.
constexpr std::uintptr_t kStackEdgeWindow = 64 * 1024;

std::atomic<FaultHandler> fault_handler{nullptr};
std::atomic<bool> prepared{false};
char executable_path[PATH_MAX] = {};

static_assert(std::atomic<FaultHandler>::is_always_lock_free);

void ReadRegisters(const void* context, FaultInfo& fault, bool& page_fault_write_known, bool& write) {
  page_fault_write_known = false;
  write = false;
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  fault.instruction_address = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  fault.stack_pointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  // Trap 14 is the page fault; bit 1 of its error code marks a write.
  if (uc->uc_mcontext.gregs[REG_TRAPNO] == 14) {
    page_fault_write_known = true;
    write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  }
#elif defined(__aarch64__)
  fault.instruction_address = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  fault.stack_pointer = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
}

bool NearStackPointer(std::uintptr_t address, std::uintptr_t sp) {
  if (sp == 0) return false;
  return address <= sp ? sp - address <= kStackEdgeWindow : address - sp <= kStackEdgeWindow;
}

FaultInfo DescribeFault(int signal_number, const siginfo_t* info, const void* context) {
  FaultInfo fault;
  fault.signal_number = signal_number;
  fault.machine_context = context;
  if (info != nullptr) {
    fault.signal_code = info->si_code;
    fault.fault_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  }
  bool access_known = false;
  bool write = false;
  ReadRegisters(context, fault, access_known, write);
  // si_code <= 0 means another process sent the signal: no real fault.
  const bool from_kernel = info != nullptr && info->si_code > 0;
  if (from_kernel && (signal_number == SIGSEGV || signal_number == SIGBUS)) {
    if (access_known) fault.access = write ? FaultAccess::Write : FaultAccess::Read;
    fault.kind = signal_number == SIGSEGV && NearStackPointer(fault.fault_address, fault.stack_pointer)
                     ? FaultKind::StackOverflow
                     : FaultKind::AccessViolation;
  } else if (from_kernel && signal_number == SIGFPE && info->si_code == FPE_INTDIV) {
    fault.kind = FaultKind::IntegerDivideByZero;
  }
  return fault;
}

void FaultTrampoline(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (FaultHandler handler = fault_handler.load()) handler(DescribeFault(signal_number, info, context));

  // Default action and the signal once more: it is blocked while this
  // handler runs and is delivered on return, so the process ends with it.
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(signal_number, &restore, nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

// An alternate signal stack mapping; empty when none could be had.
struct AlternateStack {
  void* base = nullptr;
  std::size_t length = 0;
};

AlternateStack InstallAlternateStack(std::size_t bytes) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  bytes = (bytes + page - 1) / page * page;
  // One extra page at the bottom stays inaccessible, so a handler that
  // overruns its stack faults instead of writing over other memory.
  void* base = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (base == MAP_FAILED) return {};
  ::mprotect(base, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = bytes;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, bytes + page);
    return {};
  }
  return {base, bytes + page};
}

bool ThreadHasAlternateStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// A thread's own alternate stack, given back when the thread ends. The
// signal stack must be switched off before its memory goes: a signal in
// between would run on unmapped memory.
struct ThreadAlternateStack {
  AlternateStack stack;
  ~ThreadAlternateStack() {
    if (stack.base == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(stack.base, stack.length);
  }
};

std::atomic<std::size_t> alternate_stack_bytes{0};

void InstallHandlerFor(int signal_number, void (*action)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = action;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault inside the handler ends the process at once rather than
  // entering the handler again on a broken state.
  sigemptyset(&sa.sa_mask);
  for (int fault_signal : kFaultSignals) sigaddset(&sa.sa_mask, fault_signal);
  ::sigaction(signal_number, &sa, nullptr);
}

}  // namespace

void PrepareCrashHandling(std::size_t stack_bytes) {
  if (prepared.exchange(true)) return;
  alternate_stack_bytes.store(stack_bytes);
  InstallAlternateStack(stack_bytes);

  // The first backtrace() loads the unwinder library, which takes the
  // loader's lock and allocates; do that now rather than in a handler.
  void* frames[4];
  ::backtrace(frames, 4);

  const ssize_t length = ::readlink("/proc/self/exe", executable_path, sizeof(executable_path) - 1);
  executable_path[length > 0 ? length : 0] = '\0';
}

void InstallFaultHandler(FaultHandler handler) {
  fault_handler.store(handler);
  for (int signal_number : kFaultSignals) InstallHandlerFor(signal_number, FaultTrampoline);
}

void InstallAbortSignalHandler(AbortSignalHandler handler) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGABRT, &sa, nullptr);
}

void PrepareThreadCrashStack() {
  const std::size_t bytes = alternate_stack_bytes.load();
  if (bytes == 0 || ThreadHasAlternateStack()) return;
  thread_local ThreadAlternateStack own;
  own.stack = InstallAlternateStack(bytes);
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* CrashExecutablePath() { return executable_path; }

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

std::uint64_t CurrentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void EndProcess(int exit_code) { ::_exit(exit_code); }

void WaitForProcessEnd() {
  for (;;) ::pause();
}

}  // namespace brenmoor::platform
