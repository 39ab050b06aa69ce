#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "Platform/process/process_identity.h"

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
  std::ifstream in(proc_root / std::to_string(pid) / "stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string field; rest >> field;) fields.push_back(field);
  constexpr size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime || fields[0].empty()) return std::nullopt;
  StatFields stat;
  stat.state = fields[0][0];
  try {
    stat.start_time = std::stoull(fields[kStartTime]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid, const std::filesystem::path& proc_root) {
  auto stat = ReadStat(pid, proc_root);
  if (!stat) return std::nullopt;
  return ProcessIdentity{pid, stat->start_time};
}

std::optional<ProcessIdentity> CurrentProcessIdentity() { return IdentifyProcess(::getpid()); }

bool IsProcessRunning(const ProcessIdentity& identity, const std::filesystem::path& proc_root) {
  auto stat = ReadStat(identity.pid, proc_root);
  if (!stat || stat->start_time != identity.start_time) return false;
  // Z: ended, waiting to be reaped; X (x on old kernels): being removed.
  return stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

std::string CurrentBootId(const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / "sys" / "kernel" / "random" / "boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace brenmoor::platform
