/*
 * Tracks one child from spawn to reaping. Wait and TryWait call waitpid and pass its answer to
 * RecordWait, which stores either the decoded status or the loss of the child; from then on
 * Unreaped is false, so later waits return the stored result and Signal sends nothing.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/process/process.h"

namespace brenmoor::platform {
namespace {

ExitStatus Decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd stdout_pipe)
    : pid_(pid), stdout_pipe_(std::move(stdout_pipe)) {}

ChildProcess::~ChildProcess() {
  if (Unreaped()) TryWait();
}

// Clearing the other's pid keeps its destructor from reaping the child that moved here; a plainly
// moved optional would still hold its value, hence the exchange with nullopt.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (Unreaped()) TryWait();
    pid_ = std::exchange(other.pid_, 0);
    stdout_pipe_ = std::move(other.stdout_pipe_);
    status_ = std::exchange(other.status_, std::nullopt);
    lost_ = std::exchange(other.lost_, false);
  }
  return *this;
}

// A TryWait on a running child brings 0, which matches neither case and changes nothing. errno
// must still be waitpid's, so call this directly after it.
void ChildProcess::RecordWait(pid_t result, int raw) {
  if (result == pid_) {
    status_ = Decode(raw);
  } else if (result < 0 && errno == ECHILD) {
    lost_ = true;
  }
}

std::optional<ExitStatus> ChildProcess::Wait() {
  if (!Unreaped()) return status_;
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &raw, 0);
  } while (result < 0 && errno == EINTR);
  RecordWait(result, raw);
  return status_;
}

std::optional<ExitStatus> ChildProcess::TryWait() {
  if (!Unreaped()) return status_;
  int raw = 0;
  const pid_t result = ::waitpid(pid_, &raw, WNOHANG);
  RecordWait(result, raw);
  return status_;
}

bool ChildProcess::Signal(int signal) {
  if (!Unreaped()) return false;
  return ::kill(pid_, signal) == 0;
}

// Call this before Wait: a child that fills the pipe blocks until someone reads, and would never
// end.
std::string ChildProcess::ReadStdoutToEnd() {
  std::string output;
  if (!stdout_pipe_) return output;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(stdout_pipe_.get(), buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  stdout_pipe_.Reset();
  return output;
}

}  // namespace brenmoor::platform
