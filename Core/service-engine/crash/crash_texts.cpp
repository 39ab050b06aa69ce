/*
 * Builds the text of crash reports, log lines and dump names piece by piece in buffers that the
 * caller passes in, each function adding to what is already there. The time, path and file name
 * functions are the building blocks; CreateDumpFile joins them with a create-only open to find a
 * name that is still free. Two functions describe the same kind of fault in different wording and
 * layout, one per crash filter. The last two write a line in the logger's format and cut a
 * record's own time off again.
 */
#include "Core/service-engine/crash/crash_texts.h"

namespace Brenmoor::Crash {
namespace {

using brenmoor::platform::FaultAccess;
using brenmoor::platform::FaultKind;

// Fault addresses below the first 64 KiB come from a null pointer plus a
// field offset; addresses at the top of the address space are no pointers.
constexpr std::uintptr_t kNullRegionEnd = 0x10000;
// From here to the top is one byte short of 4 GiB. It takes in an all-ones pointer and small
// negative offsets from null, such as -8, which is 0xFFFFFFFFFFFFFFF8.
constexpr std::uintptr_t kInvalidPointerStart = 0xFFFFFFFF00000001ULL;

// Width 2 supplies the leading zero of the fixed-width formats, so 7 becomes 07. The value must
// not be negative, as the cast would turn it into a huge number.
TextBuffer& Two(TextBuffer& out, int value) { return out.AppendUnsigned(static_cast<std::uint64_t>(value), 2); }

// Unknown would also come out as "Read", so callers test for it first.
const char* AccessWord(FaultAccess access) { return access == FaultAccess::Write ? "Write" : "Read"; }

}  // namespace

void AppendCrashTime(TextBuffer& out, const LocalTime& time) {
  Two(out, time.day).Append('.');
  Two(out, time.month).Append('.');
  out.AppendUnsigned(static_cast<std::uint64_t>(time.year), 4).Append(' ');
  Two(out, time.hour).Append(':');
  Two(out, time.minute).Append(':');
  Two(out, time.second).Append('.');
  out.AppendUnsigned(static_cast<std::uint64_t>(time.millisecond), 3);
}

void AppendFileTime(TextBuffer& out, const LocalTime& time) {
  Two(out, time.day).Append('-');
  Two(out, time.month).Append('-');
  out.AppendUnsigned(static_cast<std::uint64_t>(time.year), 4).Append('_');
  Two(out, time.hour).Append('-');
  Two(out, time.minute).Append('-');
  Two(out, time.second).Append('-');
  out.AppendUnsigned(static_cast<std::uint64_t>(time.millisecond), 3);
}

void AppendPath(TextBuffer& out, std::string_view folder, std::string_view name) {
  out.Append(folder);
  // An empty folder gives the bare name, a relative path; adding the slash regardless would point
  // at the root directory.
  if (!folder.empty() && folder.back() != '/') out.Append('/');
  out.Append(name);
}

void AppendDumpFileName(TextBuffer& out, const LocalTime& time, std::string_view reason, std::uint64_t process_id,
                        int attempt) {
  out.Append("brenmoor_crash_");
  Two(out, time.day);
  Two(out, time.month);
  out.AppendUnsigned(static_cast<std::uint64_t>(time.year), 4).Append('_');
  Two(out, time.hour);
  Two(out, time.minute);
  Two(out, time.second);
  if (!reason.empty()) out.Append('_').Append(reason);
  // The two tests build on each other. With reason "abort" and process id 812, attempt 0 ends in
  // _abort.dmp, attempt 1 in _abort_812.dmp and attempt 3 in _abort_812_2.dmp.
  if (attempt >= 1) out.Append('_').AppendUnsigned(process_id);
  if (attempt >= 2) out.Append('_').AppendUnsigned(static_cast<std::uint64_t>(attempt - 1));
  out.Append(".dmp");
}

CrashFile CreateDumpFile(std::string_view folder, const LocalTime& time, std::string_view reason,
                         std::uint64_t process_id, TextBuffer& path) {
  // Two dumps in one second share the plain name; the process id tells
  // them apart, and the numbered names keep an older dump of a process
  // that had the same id.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path.Clear();
    brenmoor::platform::FixedText<128> name;
    AppendDumpFileName(name, time, reason, process_id, attempt);
    AppendPath(path, folder, name.view());
    // A cut-off path would name some other file, and later attempts never have shorter names, so
    // trying on is pointless.
    if (path.truncated()) break;
    CrashFile file(path.c_str(), CrashFile::Mode::CreateNew);
    // A failed open is not examined further: a missing folder uses up the attempts just as taken
    // names do.
    if (file.is_open()) return file;
  }
  return CrashFile();
}

void AppendEarlyExceptionText(TextBuffer& out, const FaultInfo& fault) {
  out.Append("Exception Code: 0x").AppendHex(static_cast<std::uint64_t>(fault.signal_number));
  switch (fault.kind) {
    case FaultKind::AccessViolation:
      out.Append(" (ACCESS VIOLATION)\n");
      // Without a known direction the address and the hint are left out too.
      if (fault.access != FaultAccess::Unknown) {
        out.Append("  ").Append(AccessWord(fault.access)).Append(" at address: 0x");
        out.AppendHex(fault.fault_address).Append('\n');
        // Reading a field at offset 0x18 through a null pointer faults at 0x18 and gets this hint;
        // an address between the two limits gets none.
        if (fault.fault_address < kNullRegionEnd) {
          out.Append("  >>> NULL POINTER DEREFERENCE DETECTED! <<<\n");
        } else if (fault.fault_address >= kInvalidPointerStart) {
          out.Append("  >>> INVALID POINTER ACCESS DETECTED! <<<\n");
        }
      }
      break;
    case FaultKind::IntegerDivideByZero:
      out.Append(" (DIVIDE BY ZERO)\n");
      break;
    case FaultKind::StackOverflow:
      out.Append(" (STACK OVERFLOW)\n");
      out.Append("  >>> RECURSIVE CALL OR LARGE STACK ALLOCATION DETECTED! <<<\n");
      break;
    case FaultKind::Other:
      out.Append(" (UNKNOWN)\n");
      break;
  }
}

void AppendFilterExceptionText(TextBuffer& out, const FaultInfo& fault) {
  out.Append("Exception code: 0x").AppendHex(static_cast<std::uint64_t>(fault.signal_number));
  switch (fault.kind) {
    case FaultKind::AccessViolation:
      out.Append(" (ACCESS VIOLATION - Memory access error)");
      if (fault.access != FaultAccess::Unknown) {
        // The line break goes in front of the address, so that the text ends without one in every
        // case.
        out.Append("\n  ").Append(AccessWord(fault.access)).Append(" at address: 0x").AppendHex(fault.fault_address);
      }
      break;
    case FaultKind::IntegerDivideByZero:
      out.Append(" (DIVIDE BY ZERO)");
      break;
    case FaultKind::StackOverflow:
      out.Append(" (STACK OVERFLOW)");
      break;
    case FaultKind::Other:
      out.Append(" (Unknown exception type)");
      break;
  }
}

void AppendLogLine(TextBuffer& out, const LocalTime& time, std::string_view level, std::string_view component,
                   std::string_view file, unsigned line, std::string_view message) {
  out.Append('[').AppendUnsigned(static_cast<std::uint64_t>(time.year), 4).Append('-');
  Two(out, time.month).Append('-');
  Two(out, time.day).Append(' ');
  Two(out, time.hour).Append(':');
  Two(out, time.minute).Append(':');
  Two(out, time.second).Append('.');
  out.AppendUnsigned(static_cast<std::uint64_t>(time.millisecond), 3).Append("] [");
  out.Append(level).Append("] [").Append(component).Append("] [");
  // Keeps only what follows the last separator of either kind, so src/host/main.cpp is logged as
  // main.cpp.
  const std::size_t slash = file.find_last_of("/\\");
  out.Append(slash == std::string_view::npos ? file : file.substr(slash + 1));
  out.Append(':').AppendUnsigned(line).Append("] ").Append(message).Append('\n');
}

std::string_view StripRecordTime(std::string_view record) {
  if (record.empty() || record.front() != '[') return record;
  // Stops at the first "] ", so later brackets survive: "[time] A [b] c" becomes "A [b] c". The
  // result points into the record and must not outlive it.
  const std::size_t close = record.find("] ");
  return close == std::string_view::npos ? record : record.substr(close + 2);
}

}  // namespace Brenmoor::Crash
