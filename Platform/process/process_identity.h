#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Telling one process from a later one with the same pid. Linux hands a freed
// pid to the next process at once, so a recorded pid alone may name a
// stranger; the pid together with the process's start time does not.

namespace brenmoor::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  // Start of the process in clock ticks after boot, as the kernel reports it.
  std::uint64_t start_time = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process `pid` as it is now; empty when there is no
// such process. `proc_root` is /proc except in tests.
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid,
                                               const std::filesystem::path& proc_root = "/proc");

// The identity of this process.
std::optional<ProcessIdentity> CurrentProcessIdentity();

// True while the process recorded as `identity` still runs: the pid exists,
// has the recorded start time and has not ended (a zombie waiting for its
// parent to reap it counts as ended).
bool IsProcessRunning(const ProcessIdentity& identity,
                      const std::filesystem::path& proc_root = "/proc");

// The start time of process `pid` while it runs; empty when there is no such
// process or it has ended. One read where identifying and then checking
// would take two.
std::optional<std::uint64_t> RunningStartTime(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// An id of the current boot of the machine; start times compare only within
// one boot. Empty when it cannot be read.
std::string CurrentBootId(const std::filesystem::path& proc_root = "/proc");

}  // namespace brenmoor::platform
