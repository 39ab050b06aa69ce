#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/process/unique_fd.h"

// Starting and reaping the programs the service runs: this service itself
// (started by hand), the sensor service, smartctl and the updater. Every child
// the system starts goes through SpawnProcess, so that every child gets a
// clean signal state and only the descriptors meant for it.

namespace brenmoor::platform {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = 0;         // exit code when `exited`
  int signal = 0;       // the signal that ended it when not `exited`

  bool Succeeded() const { return exited && code == 0; }
};

// One descriptor the child receives: the parent's `parent_fd` becomes the
// child's `child_fd` (for example a pipe end as 0, 1 or 3).
struct ChildDescriptor {
  int child_fd = -1;
  int parent_fd = -1;
};

struct SpawnOptions {
  // Arguments after the program name (argv[1] onwards). argv[0] is the
  // program as given to SpawnProcess.
  std::vector<std::string> arguments;

  // The child's whole environment as "NAME=value" entries; unset means a copy
  // of this process's environment. Build it with CurrentEnvironment and
  // SetEnvironmentValue: the service never changes its own environment,
  // since other threads may read it at the same time.
  std::optional<std::vector<std::string>> environment;

  // The child's working folder; empty keeps this process's.
  std::filesystem::path working_folder;

  // Starts the child in a session (and process group) of its own, without a
  // controlling terminal, so that it outlives this process and a terminal's
  // hang-up or Ctrl-C does not reach it.
  bool new_session = false;

  // Connects the child's standard output to a pipe that ReadStdoutToEnd reads.
  bool capture_stdout = false;

  // Descriptors the child receives. Every other descriptor of this process
  // is closed in the child; standard input, output and error not given here
  // (or by capture_stdout) are /dev/null.
  std::vector<ChildDescriptor> descriptors;
};

// One child of this process, until it is reaped. Moving hands the child on;
// dropping it neither waits for nor kills the child, but reaps it when it
// has already ended.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd stdout_pipe);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id; 0 when there is no child.
  pid_t pid() const { return pid_; }

  // Blocks until the child ends and reaps it. Once reaped, returns the same
  // status again. Empty when there is no child or waiting failed.
  std::optional<ExitStatus> Wait();

  // Reaps the child when it has ended; empty while it still runs.
  std::optional<ExitStatus> TryWait();

  // Sends `signal` to the child, but only while it is not yet reaped: after
  // reaping, its pid may already belong to another process. False when the
  // child is reaped (here, or elsewhere as a wait found out) or the signal
  // could not be sent.
  bool Signal(int signal);

  // Reads the captured standard output until the child closes it. Empty when
  // the output was not captured or was already read.
  std::string ReadStdoutToEnd();

 private:
  // A child of ours that no wait has seen end: the only kind that may be
  // waited for or signalled.
  bool Unreaped() const { return pid_ > 0 && !status_ && !lost_; }
  // Takes what waitpid gave: the end of the child, or that it is no longer ours.
  void RecordWait(pid_t result, int raw);

  pid_t pid_ = 0;
  UniqueFd stdout_pipe_;
  std::optional<ExitStatus> status_;
  // The kernel no longer knows the pid as our child (reaped elsewhere, or
  // SIGCHLD ignored): its end went unseen and the pid may name a stranger.
  bool lost_ = false;
};

struct SpawnResult {
  ChildProcess child;  // no child (pid 0) when the start failed
  int error = 0;       // errno of the failure
  std::string detail;  // what failed, for the caller's log

  bool ok() const { return error == 0; }
};

// Starts `program`: an absolute or relative path, or a bare name looked up on
// this process's PATH. The child starts with no blocked and no ignored
// signals, whatever this process has set up for itself. A program that does
// not exist or cannot be run is reported here, not as an exit code.
SpawnResult SpawnProcess(const std::filesystem::path& program, const SpawnOptions& options);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Sets `name` to `value` in `environment`, replacing an entry of that name.
void SetEnvironmentValue(std::vector<std::string>& environment, std::string_view name,
                         std::string_view value);

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending
// the whole process. Affects every thread; children start with the default
// again. False when the disposition could not be changed.
bool IgnoreBrokenPipeSignal();

}  // namespace brenmoor::platform
