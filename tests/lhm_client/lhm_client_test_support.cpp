/*
 * Gives the client tests a scripted sibling and bounded waits. The waits fix a steady-clock
 * deadline, then look at their condition before the clock, so a condition that already holds
 * succeeds even with a zero limit, and they sleep 10 ms between looks. An id from WaitForPidFile
 * can go on to WaitForProcessGone.
 */
#include "tests/lhm_client/lhm_client_test_support.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "Platform/process/process_identity.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

namespace fs = std::filesystem;

void WriteFakeSibling(const fs::path& path, int exit_code) {
  // The shell runs these lines in order, so args, cwd and env are complete once pid appears. With
  // exec, sleep takes over the shell's process, so the id in pid stays the one to signal.
  std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$0\" \"$@\" > args\n"
      "pwd -P > cwd\n"
      "env > env\n"
      // Only shell built-ins from here on: a helper program still running
      // when the test kills the script would be orphaned.
      "echo $$ > pid\n";
  // The sleep is bounded, so a test that fails before stopping the sibling
  // leaves nothing running for long.
  script += exit_code < 0 ? "exec sleep 30\n" : "exit " + std::to_string(exit_code) + "\n";
  WriteFile(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

bool WaitForFile(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With an error code, exists answers false instead of throwing, so a failed lookup counts as not
  // there yet.
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitForPipeServed(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!platform::OpenSensorPipe(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t WaitForPidFile(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The line is complete once its line end is there.
    const std::string text = ReadFile(path);
    // stol stops at the line end: "4711\n" gives 4711.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForProcessGone(pid_t pid, std::chrono::seconds limit) {
  // Taken once up front; the loop then asks about this identity, not about the bare number. No
  // identity counts as already gone.
  const auto identity = platform::IdentifyProcess(pid);
  if (!identity) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::IsProcessRunning(*identity)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> FileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  // A line counts once however often it holds the text; an empty text matches every line.
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&text](const std::string& line) { return line.find(text) != std::string::npos; }));
}

}  // namespace brenmoor::testing
