#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Helpers shared by the sensor-service client tests: fake sibling scripts,
// bounded waits for files and processes, and the sensors log.

namespace brenmoor::testing {

// A shell script that behaves like a sibling which starts and then serves
// nothing: in its working folder it writes "args" (argv[0] and its
// arguments, one a line), "cwd", "env" and last "pid" (see WaitForPidFile), then either sleeps
// (`exit_code` < 0) or exits with `exit_code`.
void WriteFakeSibling(const std::filesystem::path& path, int exit_code = -1);

// Polls for `path` to exist; false after `limit`.
bool WaitForFile(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(10));

// Polls until a server accepts connections on the sensor pipe at `path`:
// its socket file appears when it binds, before it listens, and a client
// that comes in between finds nobody serving. False after `limit`.
bool WaitForPipeServed(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(10));

// Polls for a file holding one whole line with a process id; the id, or 0
// after `limit`.
pid_t WaitForPidFile(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(10));

// Polls until `pid` no longer runs (gone, or a zombie nobody reaped yet);
// false after `limit`.
bool WaitForProcessGone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10));

// The lines of the file, without line ends; empty when it cannot be read.
std::vector<std::string> FileLines(const std::filesystem::path& path);

// Number of lines of `lines` that contain `text`.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text);

}  // namespace brenmoor::testing
