#include "Core/service-engine/crash/crash_protection.h"

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "Core/service-engine/crash/crash_texts.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/crash/crash_clock.h"
#include "Platform/crash/crash_dump.h"
#include "Platform/crash/crash_files.h"
#include "Platform/crash/crash_system_log.h"
#include "Platform/crash/stack_trace.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {
namespace {

namespace platform = brenmoor::platform;
using Crash::AppendCrashTime;
using Crash::AppendPath;
using platform::CrashFile;
using platform::FaultInfo;
using platform::FaultKind;
using platform::FixedText;
using platform::LocalTime;
using platform::TextBuffer;

// Room for a stack overflow's handler: symbol look-ups and dump buffers
// need some tens of KiB, the rest is headroom.
constexpr std::size_t kStackGuarantee = 8 * 1024 * 1024;
constexpr std::string_view kEventSource = "Brenmoor";
constexpr std::string_view kCrashLogName = "brenmoor_crash.log";
constexpr int kEarlyTraceFrames = 20;
constexpr int kRapidCrashCount = 4;
constexpr std::int64_t kRapidCrashWindowNs = 5'000'000'000;
constexpr int kExitAfterAbort = 3;
constexpr int kExitAfterTerminate = 4;
constexpr int kExitWhileStopping = 0;
constexpr std::size_t kRecordCapacity = 32 * 1024;

// Everything a handler needs to know about folders and the logger, fixed
// before any crash. A handler reads the published snapshot with one atomic
// load; an update publishes a new one and leaves the old one alive, since a
// handler on another thread may still be reading it (a few updates per
// process life, so the memory kept is small).
struct CrashTargets {
  char executable_folder[PATH_MAX] = {};
  char crash_dump_directory[PATH_MAX] = {};  // CrashDumpDirectory
  char reason_dump_folder[PATH_MAX] = {};
  char log_folder[PATH_MAX] = {};            // empty when file logging is off
  char service_main_log[PATH_MAX] = {};      // empty when file logging is off
  char component_name[32] = {};
  bool log_to_files = true;
  const Logging::Logger* logger = nullptr;   // for its level; null until asked
};

// What the setters were told, from which every snapshot is rebuilt.
struct TargetSettings {
  std::filesystem::path crash_dump_directory;
  bool file_logging = true;
  std::filesystem::path log_folder;
  bool log_to_files = true;
  const Logging::Logger* logger = nullptr;
};

std::mutex settings_mutex;  // the setters only; no handler takes it
TargetSettings settings;
std::atomic<const CrashTargets*> published_targets{nullptr};
// Every snapshot ever published, never freed: a handler on another thread
// may still be reading an older one. Held here (and never destroyed, not
// even at exit) so that they stay reachable rather than leaked.
auto* const all_targets = new std::vector<std::unique_ptr<CrashTargets>>;
const CrashTargets empty_targets{};

// Guards: the id of the thread that handles the crash, 0 while free.
std::atomic<std::uint64_t> early_guard{0};
std::atomic<std::uint64_t> final_guard{0};
std::atomic<std::uint64_t> abort_guard{0};

std::atomic<std::int32_t> total_crashes{0};
std::atomic<std::int32_t> access_violations{0};
std::atomic<std::int32_t> stack_overflows{0};
// Uncaught C++ exceptions reach the terminate handler on this platform, not
// a fault handler, so this counter stays at zero; the report keeps its line.
std::atomic<std::int32_t> cxx_exceptions{0};
std::atomic<std::int64_t> crash_start_ns{0};

// The two filters' texts, each used by the one thread its guard admits.
// Kept out of the handler's frame (a faulting stack may have little room
// left) and at namespace scope: a function-local static would be set up on
// first use, under a lock, inside the handler.
FixedText<kRecordCapacity> early_report;
FixedText<kRecordCapacity> final_record;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

const CrashTargets& Targets() {
  const CrashTargets* targets = published_targets.load();
  return targets != nullptr ? *targets : empty_targets;
}

void CopyPath(char* destination, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return;
  std::memcpy(destination, text.c_str(), text.size() + 1);
}

void PublishTargets() {
  auto* targets = all_targets->emplace_back(std::make_unique<CrashTargets>()).get();
  const std::filesystem::path executable_folder = platform::ExecutableFolder();
  CopyPath(targets->executable_folder, executable_folder);
  CopyPath(targets->crash_dump_directory, settings.crash_dump_directory);
  const std::filesystem::path data_folder = platform::DataFolder();
  CopyPath(targets->reason_dump_folder, data_folder.empty() ? executable_folder : data_folder / "crash-dumps");
  const std::string_view component = Logging::ComponentName(Logging::LogComponent::ServiceMain);
  if (component.size() < sizeof(targets->component_name)) {
    std::memcpy(targets->component_name, component.data(), component.size());
  }
  if (settings.file_logging && !settings.log_folder.empty()) {
    CopyPath(targets->log_folder, settings.log_folder);
    CopyPath(targets->service_main_log,
             Logging::BuildLogFileName(settings.log_folder, std::string(component), false));
  }
  targets->log_to_files = settings.log_to_files;
  targets->logger = settings.logger;
  published_targets.store(targets);
}

bool ServiceIsStopping() { return StopRequested.load() || !KeepRunning.load(); }

enum class GuardResult { Acquired, SameThread };

// Admits the first thread. A fault inside the handler itself comes back on
// the same thread and must end the process; a crash on another thread
// waits for the first one to finish its report and end the process.
GuardResult EnterGuard(std::atomic<std::uint64_t>& guard) {
  const std::uint64_t self = platform::CurrentThreadId();
  std::uint64_t owner = 0;
  if (guard.compare_exchange_strong(owner, self)) return GuardResult::Acquired;
  if (owner == self) return GuardResult::SameThread;
  platform::WaitForProcessEnd();
}

void AppendNow(TextBuffer& out, const LocalTime& now) {
  out.Append('[');
  AppendCrashTime(out, now);
  out.Append("] ");
}

// The line the logger would write for `message` on ServiceMain, appended to
// its file directly: the logger's own path takes locks and allocates, and
// the crashing thread may hold those locks (or the allocator's) already.
void WriteServiceMainLine(const CrashTargets& targets, Logging::LogLevel level, std::string_view message,
                          const std::source_location location = std::source_location::current()) {
  if (targets.service_main_log[0] == '\0') return;
  if (targets.logger != nullptr && static_cast<std::int32_t>(level) < targets.logger->GetGlobalLevel()) return;
  FixedText<kRecordCapacity> line;
  Crash::AppendLogLine(line, platform::CurrentLocalTime(), Logging::LevelName(level), targets.component_name,
                       location.file_name(), location.line(), message);
  CrashFile file(targets.service_main_log, CrashFile::Mode::Append);
  file.Write(line.view());
}

void WriteReasonDump(std::string_view reason, bool demangle) {
  const CrashTargets& targets = Targets();
  const char* folder = targets.reason_dump_folder[0] != '\0' ? targets.reason_dump_folder : targets.executable_folder;
  platform::CreateFolderTree(folder);
  const LocalTime now = platform::CurrentLocalTime();
  FixedText<PATH_MAX> path;
  CrashFile file = Crash::CreateDumpFile(folder, now, reason, platform::CurrentProcessId(), path);
  if (!file.is_open()) return;
  FixedText<32> time_text;
  AppendCrashTime(time_text, now);
  platform::WriteCrashDump(file, {reason, time_text.view(), nullptr, demangle});
}

void AppendCrashLogPath(TextBuffer& out, const CrashTargets& targets, const char* fallback_folder) {
  if (targets.log_folder[0] != '\0') {
    AppendPath(out, targets.log_folder, kCrashLogName);
  } else if (targets.log_to_files && fallback_folder[0] != '\0') {
    AppendPath(out, fallback_folder, kCrashLogName);
  }
}

}  // namespace

void InstallCrashProtection() {
  platform::PrepareCrashHandling(kStackGuarantee);
  platform::RefreshLocalTimeOffset();
  platform::OpenCrashSystemLog();
  {
    // Until the process entry has pointed the logger at its root, the
    // logger's built-in defaults stand: file logging on, under the data
    // folder. Asking the logger now would initialise it too early.
    std::lock_guard lock(settings_mutex);
    settings.log_folder = Logging::GetDefaultLogRoot() / "log";
    PublishTargets();
  }
  // Heap corruption needs no switch: glibc aborts on the corruption it
  // detects, and the SIGABRT handler records it. Linux shows no error boxes.
  platform::InstallFaultHandler(&EarlyCrashFilter);
}

void InstallCrashHandlers() {
  platform::InstallFaultHandler(&BrenmoorUnhandledExceptionFilter);
  std::set_terminate(&BrenmoorTerminateHandler);
  platform::InstallAbortSignalHandler(&SigAbortHandler);
}

void SetCrashDumpDirectory(const std::filesystem::path& folder) {
  std::lock_guard lock(settings_mutex);
  settings.crash_dump_directory = folder;
  PublishTargets();
}

void RefreshCrashLogTargets(bool log_to_files) {
  platform::RefreshLocalTimeOffset();
  bool file_logging = false;
  std::filesystem::path log_folder;
  Logging::Logger* logger = nullptr;
  try {
    logger = &Logging::Logger::GetInstance();
    file_logging = logger->IsFileLoggingEnabled();
    if (file_logging) log_folder = logger->GetLogDirectory();
  } catch (...) {
    // A logger that cannot answer counts as one without file logging.
    file_logging = false;
    log_folder.clear();
  }
  std::lock_guard lock(settings_mutex);
  settings.file_logging = file_logging;
  settings.log_folder = log_folder;
  settings.log_to_files = log_to_files;
  settings.logger = logger;
  PublishTargets();
}

void RefreshCrashClock() { platform::RefreshLocalTimeOffset(); }

void BuildStackTraceText(const FaultInfo& fault, TextBuffer& out) {
  out.Append("\nStack Trace:\n");
  std::uintptr_t addresses[platform::kMaxStackFrames];
  const int captured = platform::CaptureStack(addresses, platform::kMaxStackFrames);
  int first = 0;
  for (int i = 0; i < captured; ++i) {
    if (addresses[i] == fault.instruction_address) {
      first = i;
      break;
    }
  }
  const int count = captured - first < kEarlyTraceFrames ? captured - first : kEarlyTraceFrames;
  platform::StackFrame frames[kEarlyTraceFrames];
  platform::ResolveFrames(addresses + first, count, fault.instruction_address, frames);
  for (int i = 0; i < count; ++i) {
    out.Append("  [").AppendHex(static_cast<std::uint64_t>(i)).Append("] ");
    if (frames[i].has_symbol) {
      out.Append(frames[i].symbol).Append(" + 0x").AppendHex(frames[i].symbol_offset);
      out.Append(" (0x").AppendHex(frames[i].address).Append(")\n");
    } else {
      out.Append("0x").AppendHex(frames[i].address).Append('\n');
    }
  }
}

void EarlyCrashFilter(const FaultInfo& fault) {
  const CrashTargets& targets = Targets();
  const char* folder = targets.executable_folder;
  const LocalTime now = platform::CurrentLocalTime();

  // Every crash leaves its short entry, also one that waits below.
  {
    FixedText<PATH_MAX> path;
    AppendPath(path, folder, "CRASH_DETECTED.txt");
    CrashFile file(path.c_str(), CrashFile::Mode::Append);
    if (file.is_open()) {
      FixedText<PATH_MAX + 256> entry;
      entry.Append("\n=== CRASH at ").AppendUnsigned(static_cast<std::uint64_t>(now.year), 4).Append('-');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.month), 2).Append('-');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.day), 2).Append(' ');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.hour), 2).Append(':');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.minute), 2).Append(':');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.second), 2).Append('.');
      entry.AppendUnsigned(static_cast<std::uint64_t>(now.millisecond), 3).Append(" ===\n");
      entry.Append("Exception Code: 0x").AppendHex(static_cast<std::uint64_t>(fault.signal_number), 8, true);
      entry.Append("\nException Address: 0x").AppendHex(fault.instruction_address).Append('\n');
      platform::StackFrame frame;
      platform::ResolveFrames(&fault.instruction_address, 1, fault.instruction_address, &frame);
      if (frame.module[0] != '\0') entry.Append("Module: ").Append(frame.module).Append('\n');
      file.Write(entry.view());
    }
  }

  if (EnterGuard(early_guard) == GuardResult::SameThread) return;

  total_crashes.fetch_add(1);
  crash_start_ns.store(platform::MonotonicNanoseconds());
  if (fault.kind == FaultKind::AccessViolation) access_violations.fetch_add(1);
  if (fault.kind == FaultKind::StackOverflow) stack_overflows.fetch_add(1);

  FixedText<kRecordCapacity>& report = early_report;
  report.Clear();
  report.Append("\n==================== BRENMOOR CRASH REPORT ====================\n");
  report.Append("Timestamp: ");
  AppendCrashTime(report, now);
  report.Append('\n');
  Crash::AppendEarlyExceptionText(report, fault);
  report.Append("Exception Address: 0x").AppendHex(fault.instruction_address, 16, true).Append('\n');
  report.Append("Thread ID: ").AppendUnsigned(platform::CurrentThreadId()).Append('\n');
  report.Append("Process ID: ").AppendUnsigned(platform::CurrentProcessId()).Append('\n');
  report.Append("\nCrash Statistics:\n");
  report.Append("  Total Crashes: ").AppendSigned(total_crashes.load()).Append('\n');
  report.Append("  Access Violations: ").AppendSigned(access_violations.load()).Append('\n');
  report.Append("  Stack Overflows: ").AppendSigned(stack_overflows.load()).Append('\n');
  report.Append("  C++ Exceptions: ").AppendSigned(cxx_exceptions.load()).Append('\n');
  BuildStackTraceText(fault, report);
  report.Append("================================================================\n");

  {
    FixedText<64> file_time;
    Crash::AppendFileTime(file_time, now);
    FixedText<PATH_MAX> path;
    AppendPath(path, folder, "Brenmoor_CRASH_REPORT_");
    path.Append(file_time.view()).Append(".txt");
    CrashFile file(path.c_str(), CrashFile::Mode::CreateOrReplace);
    if (file.is_open()) {
      file.Write(report.view());
      file.Write("\n");
      file.Close();
      platform::WriteToStandardError("[CRASH] Report saved to: ");
      platform::WriteToStandardError(path.view());
      platform::WriteToStandardError("\n");
    }
  }
  {
    FixedText<PATH_MAX> path;
    AppendPath(path, folder, "Brenmoor_ALL_CRASHES.log");
    CrashFile file(path.c_str(), CrashFile::Mode::Append);
    file.Write(report.view());
    file.Write("\n");
  }
  platform::WriteToStandardError(report.view());
  platform::WriteToStandardError("\n");

  {
    const LocalTime dump_time = platform::CurrentLocalTime();
    FixedText<64> file_time;
    Crash::AppendFileTime(file_time, dump_time);
    FixedText<PATH_MAX> path;
    AppendPath(path, folder, "Brenmoor_CRASH_");
    path.Append(file_time.view()).Append(".dmp");
    CrashFile file(path.c_str(), CrashFile::Mode::CreateOrReplace);
    if (file.is_open()) {
      FixedText<32> time_text;
      AppendCrashTime(time_text, dump_time);
      platform::WriteCrashDump(file, {platform::SignalName(fault.signal_number), time_text.view(), &fault, false});
      file.Close();
      platform::WriteToStandardError("[CRASH] Minidump saved to: ");
      platform::WriteToStandardError(path.view());
      platform::WriteToStandardError("\n");
    }
  }

  platform::ReportCrashToSystemLog(kEventSource, report.view());

  if (total_crashes.load() >= kRapidCrashCount &&
      platform::MonotonicNanoseconds() - crash_start_ns.load() < kRapidCrashWindowNs) {
    platform::WriteToStandardError("\n[FATAL] Too many crashes in rapid succession. Terminating to prevent damage.\n");
  } else if (fault.kind == FaultKind::StackOverflow) {
    platform::WriteToStandardError("\n[FATAL] Stack overflow cannot be recovered. Terminating.\n");
  } else {
    early_guard.store(0);
  }
}

void BrenmoorUnhandledExceptionFilter(const FaultInfo& fault) {
  if (ServiceIsStopping()) return;
  if (EnterGuard(final_guard) == GuardResult::SameThread) return;

  const CrashTargets& targets = Targets();
  const LocalTime now = platform::CurrentLocalTime();
  FixedText<kRecordCapacity>& record = final_record;
  record.Clear();
  AppendNow(record, now);
  record.Append("FATAL CRASH DETECTED!\n");

  const char* folder =
      targets.crash_dump_directory[0] != '\0' ? targets.crash_dump_directory : targets.executable_folder;
  platform::CreateFolderTree(folder);
  FixedText<PATH_MAX> dump_path;
  CrashFile dump = Crash::CreateDumpFile(folder, now, "", platform::CurrentProcessId(), dump_path);
  if (dump.is_open()) {
    FixedText<32> time_text;
    AppendCrashTime(time_text, now);
    bool written =
        platform::WriteCrashDump(dump, {platform::SignalName(fault.signal_number), time_text.view(), &fault, false});
    written = dump.Close() && written;
    if (written) record.Append("Crash dump created: ").Append(dump_path.view()).Append('\n');
  }

  Crash::AppendFilterExceptionText(record, fault);
  record.Append("\nException at address: 0x").AppendHex(fault.instruction_address, 16, true);
  record.Append("\n\n=== STACK TRACE ===\n");
  std::uintptr_t addresses[platform::kMaxStackFrames];
  const int captured = platform::CaptureStack(addresses, platform::kMaxStackFrames);
  for (int i = 0; i < captured; ++i) {
    record.Append("Frame ").AppendHex(static_cast<std::uint64_t>(i)).Append(": 0x");
    record.AppendHex(addresses[i], 16, true).Append('\n');
  }

  FixedText<PATH_MAX> log_path;
  AppendCrashLogPath(log_path, targets, folder);
  if (!log_path.empty()) {
    CrashFile log(log_path.c_str(), CrashFile::Mode::Append);
    log.Write(record.view());
    log.Write("\n");
  }

  WriteServiceMainLine(targets, Logging::LogLevel::Error, Crash::StripRecordTime(record.view()));
  platform::ReportCrashToSystemLog(kEventSource, record.view());
  // The guard stays set: the process ends with this signal now.
}

void BrenmoorTerminateHandler() {
  if (ServiceIsStopping()) platform::EndProcess(kExitWhileStopping);

  try {
    const CrashTargets& targets = Targets();
    FixedText<256> record;
    AppendNow(record, platform::CurrentLocalTime());
    record.Append("TERMINATE HANDLER CALLED - Unhandled C++ exception!\n");

    FixedText<PATH_MAX> log_path;
    AppendCrashLogPath(log_path, targets, targets.executable_folder);
    if (!log_path.empty()) {
      CrashFile log(log_path.c_str(), CrashFile::Mode::Append);
      if (log.is_open()) {
        log.Write(record.view());
        if (std::exception_ptr in_flight = std::current_exception()) {
          try {
            std::rethrow_exception(in_flight);
          } catch (const std::exception& error) {
            log.Write("Exception: ");
            log.Write(error.what());
            log.Write("\n");
          } catch (...) {
            log.Write("Unknown exception type\n");
          }
        }
      }
    }

    const std::string_view message = Crash::StripRecordTime(record.view());
    WriteServiceMainLine(targets, Logging::LogLevel::Error, message);
    platform::ReportCrashToSystemLog(kEventSource, message);
    // Outside a signal handler the dump can afford readable names.
    WriteReasonDump("terminate", true);
  } catch (...) {
    // Nothing may keep the process from ending with its exit code.
  }
  platform::EndProcess(kExitAfterTerminate);
}

void SigAbortHandler(int) {
  if (EnterGuard(abort_guard) == GuardResult::SameThread) return;
  if (ServiceIsStopping()) platform::EndProcess(kExitWhileStopping);

  constexpr std::string_view kMessage = "[ABORT] SIGABRT intercepted; generating minidump before exit";
  WriteServiceMainLine(Targets(), Logging::LogLevel::Fatal, kMessage);
  platform::ReportCrashToSystemLog(kEventSource, kMessage);
  WriteReasonMinidump("abort");
  platform::EndProcess(kExitAfterAbort);
}

void WriteReasonMinidump(std::string_view reason) { WriteReasonDump(reason, false); }

}  // namespace Brenmoor
