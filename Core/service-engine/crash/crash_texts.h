#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/crash/crash_clock.h"
#include "Platform/crash/crash_files.h"
#include "Platform/crash/crash_signals.h"
#include "Platform/crash/fixed_text.h"

// The texts and file names of the crash handlers. Everything here runs
// inside signal handlers: fixed buffers only, no allocation, no lock.
namespace Brenmoor::Crash {

using brenmoor::platform::CrashFile;
using brenmoor::platform::FaultInfo;
using brenmoor::platform::LocalTime;
using brenmoor::platform::TextBuffer;

// "dd.mm.yyyy hh:mm:ss.mmm", the logger's GetCurrentTimestamp text.
void AppendCrashTime(TextBuffer& out, const LocalTime& time);

// The crash time with ":" and "." as "-" and the blank as "_":
// "dd-mm-yyyy_hh-mm-ss-mmm", for the early filter's file names.
void AppendFileTime(TextBuffer& out, const LocalTime& time);

// "<folder>/<name>"; a folder that already ends in "/" gets no second one.
void AppendPath(TextBuffer& out, std::string_view folder, std::string_view name);

// "brenmoor_crash_DDMMYYYY_HHMMSS" + "_<reason>" (when not empty) + then,
// for `attempt` 1, "_<pid>", for attempt n > 1, "_<pid>_<n-1>" + ".dmp".
void AppendDumpFileName(TextBuffer& out, const LocalTime& time, std::string_view reason, std::uint64_t process_id,
                        int attempt);

// Creates a dump file in `folder` under the first free name of
// AppendDumpFileName: the plain name, then the one with the process id,
// then numbered ones, never replacing an existing dump. `path` receives the
// name of the file created (or of the last one tried).
CrashFile CreateDumpFile(std::string_view folder, const LocalTime& time, std::string_view reason,
                         std::uint64_t process_id, TextBuffer& path);

// The early report's lines from "Exception Code: 0x.." to the end of the
// code's description, e.g. " (ACCESS VIOLATION)\n  Write at address: 0x10\n
//   >>> NULL POINTER DEREFERENCE DETECTED! <<<\n". The code is the signal number.
void AppendEarlyExceptionText(TextBuffer& out, const FaultInfo& fault);

// The final filter's "Exception code: 0x.. (..)" text, without end of line.
void AppendFilterExceptionText(TextBuffer& out, const FaultInfo& fault);

// One line in the logger's format, with an end of line:
// "[yyyy-mm-dd hh:mm:ss.mmm] [LEVEL] [component] [file:line] message".
void AppendLogLine(TextBuffer& out, const LocalTime& time, std::string_view level, std::string_view component,
                   std::string_view file, unsigned line, std::string_view message);

// The message without its leading "[<crash time>] ", as the logger keeps it.
std::string_view StripRecordTime(std::string_view record);

}  // namespace Brenmoor::Crash
