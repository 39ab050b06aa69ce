/*
 * Writes a crash dump as plain text, in the order header, fault and registers, stack frames,
 * memory map. Each section is composed in fixed buffers on the stack and written before the next
 * one starts, so a dump that breaks off still holds what came before. The raw stack addresses are
 * captured first, cut to begin at the faulting instruction, and only then resolved to modules and
 * symbols. A failed write does not stop the dump; it only turns the result false.
 */
#include <ucontext.h>

#include "Platform/crash/crash_dump.h"
#include "Platform/crash/fixed_text.h"
#include "Platform/crash/stack_trace.h"

namespace brenmoor::platform {
namespace {

// Pads to 16 digits so that addresses line up: 0x1f prints as 0x000000000000001f.
void AppendAddress(TextBuffer& out, std::uintptr_t value) { out.Append("0x").AppendHex(value, 16); }

// The context must be null or the ucontext_t that the kernel passed to the signal handler, since
// it is cast without a check.
void AppendRegisters(TextBuffer& out, const void* context) {
  out.Append("Registers:\n");
  if (context == nullptr) {
    out.Append("  (not available)\n");
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  struct Named {
    const char* name;
    int index;
  };
  static constexpr Named kRegisters[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},       {"rdx", REG_RDX},       {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},       {"r8", REG_R8},         {"r9", REG_R9},
      {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},       {"r13", REG_R13},       {"r14", REG_R14},
      {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL},    {"trapno", REG_TRAPNO}, {"err", REG_ERR},
      {"cr2", REG_CR2},
  };
  for (const Named& reg : kRegisters) {
    out.Append("  ").Append(reg.name).Append(' ');
    AppendAddress(out, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[reg.index]));
    out.Append('\n');
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.Append("  x").AppendUnsigned(static_cast<std::uint64_t>(i)).Append(' ');
    AppendAddress(out, static_cast<std::uintptr_t>(uc->uc_mcontext.regs[i]));
    out.Append('\n');
  }
  out.Append("  sp ");
  AppendAddress(out, uc->uc_mcontext.sp);
  out.Append("\n  pc ");
  AppendAddress(out, uc->uc_mcontext.pc);
  out.Append("\n  pstate ");
  AppendAddress(out, uc->uc_mcontext.pstate);
  out.Append('\n');
#else
  (void)uc;
  out.Append("  (not available on this processor)\n");
#endif
}

// Module and symbol are each left out when unknown, so a frame that resolves to nothing still
// shows its number and address. An offset of 6699 in a module prints as +0x1a2b.
void AppendFrame(TextBuffer& out, int number, const StackFrame& frame) {
  out.Append("  #").AppendUnsigned(static_cast<std::uint64_t>(number), 2).Append(' ');
  AppendAddress(out, frame.address);
  if (frame.module[0] != '\0') {
    out.Append(' ').Append(frame.module).Append("+0x").AppendHex(frame.module_offset);
  }
  if (frame.has_symbol) {
    out.Append(' ').Append(frame.symbol).Append("+0x").AppendHex(frame.symbol_offset);
  }
  out.Append('\n');
}

}  // namespace

bool WriteCrashDump(CrashFile& file, const CrashDumpContent& content) {
  bool ok = true;
  FixedText<8192> text;
  text.Append("BRENMOOR CRASH DUMP\n");
  text.Append("Reason: ").Append(content.reason).Append('\n');
  text.Append("Time: ").Append(content.time_text).Append('\n');
  text.Append("Executable: ").Append(CrashExecutablePath()).Append('\n');
  text.Append("Process ID: ").AppendUnsigned(CurrentProcessId()).Append('\n');
  text.Append("Thread ID: ").AppendUnsigned(CurrentThreadId()).Append('\n');

  // Zero stands for no known instruction address; the stack is then printed from the first
  // captured frame.
  std::uintptr_t exact_address = 0;
  if (const FaultInfo* fault = content.fault) {
    exact_address = fault->instruction_address;
    text.Append("Signal: ").AppendUnsigned(static_cast<std::uint64_t>(fault->signal_number)).Append(" (");
    text.Append(SignalName(fault->signal_number)).Append("), code ").AppendSigned(fault->signal_code).Append('\n');
    text.Append("Fault address: ");
    AppendAddress(text, fault->fault_address);
    text.Append("\nInstruction address: ");
    AppendAddress(text, fault->instruction_address);
    text.Append("\nAccess: ");
    text.Append(fault->access == FaultAccess::Write  ? "write"
                : fault->access == FaultAccess::Read ? "read"
                                                     : "unknown");
    text.Append('\n');
    AppendRegisters(text, fault->machine_context);
  }
  // The write stands to the left of && so that it runs even after an earlier one failed.
  ok = file.Write(text.view()) && ok;

  std::uintptr_t addresses[kMaxStackFrames];
  const int captured = CaptureStack(addresses, kMaxStackFrames);
  // With a fault, the stack starts at the faulting instruction: the frames
  // above it are this writer, the handler and the kernel's signal frame.
  int first = 0;
  if (exact_address != 0) {
    // With 12 captured addresses and the match at index 4, frames 4 to 11 are printed, renumbered
    // from #00. Without a match, first stays 0 and the whole stack is kept, handler frames
    // included.
    for (int i = 0; i < captured; ++i) {
      if (addresses[i] == exact_address) {
        first = i;
        break;
      }
    }
  }
  StackFrame frames[kMaxStackFrames];
  // From here on frames[0] belongs to addresses[first], so the count is captured - first
  // throughout.
  ResolveFrames(addresses + first, captured - first, exact_address, frames);
  if (content.demangle) DemangleFrames(frames, captured - first);

  text.Clear();
  text.Append("Stack (").AppendUnsigned(static_cast<std::uint64_t>(captured - first)).Append(" frames):\n");
  ok = file.Write(text.view()) && ok;
  for (int i = 0; i < captured - first; ++i) {
    // A fresh buffer for each frame keeps a very long symbol name from taking room from the other
    // frames.
    FixedText<1024> line;
    AppendFrame(line, i, frames[i]);
    ok = file.Write(line.view()) && ok;
  }

  // The map gives the load addresses of the modules, so frames without a symbol can still be
  // looked up later.
  ok = file.Write("Memory map (/proc/self/maps):\n") && ok;
  ok = file.CopyFrom("/proc/self/maps") && ok;
  ok = file.Write("End of dump\n") && ok;
  return ok;
}

}  // namespace brenmoor::platform
