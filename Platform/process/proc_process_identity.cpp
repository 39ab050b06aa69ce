/*
 * Reads a process's state and start time from its stat file under proc_root. IdentifyProcess, and
 * RunningStartTime with IsProcessRunning on top of it, share ReadStat, which gives nothing when
 * the file cannot be read or parsed; only the running checks also turn away ended processes.
 */
#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

#include "Platform/process/process_identity.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

struct StatFields {
  char state = '?';
  std::uint64_t start_time = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::optional<StatFields> ReadStat(pid_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  const auto text = proc_text::ReadFile(proc_root / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 22 counted from field 3 is index 19, so 20 fields are needed; a shorter line is refused
  // below.
  constexpr size_t kStartTime = 22 - 3;
  std::array<std::string_view, kStartTime + 1> fields;  // [0] is field 3 (state)
  if (proc_text::TakeFirstFields(std::string_view(*text).substr(close + 1), fields) < fields.size()) {
    return std::nullopt;
  }
  const auto start_time = proc_text::ParseUnsigned(fields[kStartTime]);
  if (!start_time) return std::nullopt;
  return StatFields{fields[0][0], *start_time};
}

// Z: ended, waiting to be reaped; X (x on old kernels): being removed.
bool Ended(const StatFields& stat) { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }

}  // namespace

// Also answers for a zombie, whose stat file is still there; use RunningStartTime to leave those
// out.
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid, const std::filesystem::path& proc_root) {
  auto stat = ReadStat(pid, proc_root);
  if (!stat) return std::nullopt;
  return ProcessIdentity{pid, stat->start_time};
}

std::optional<ProcessIdentity> CurrentProcessIdentity() { return IdentifyProcess(::getpid()); }

bool IsProcessRunning(const ProcessIdentity& identity, const std::filesystem::path& proc_root) {
  // An empty optional equals no start time, so a missing or ended process gives false.
  return RunningStartTime(identity.pid, proc_root) == identity.start_time;
}

std::optional<std::uint64_t> RunningStartTime(pid_t pid, const std::filesystem::path& proc_root) {
  const auto stat = ReadStat(pid, proc_root);
  if (!stat || Ended(*stat)) return std::nullopt;
  return stat->start_time;
}

std::string CurrentBootId(const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / "sys" / "kernel" / "random" / "boot_id");
  std::string id;
  // When the file does not open, getline fails and id stays empty.
  std::getline(in, id);
  return id;
}

}  // namespace brenmoor::platform
