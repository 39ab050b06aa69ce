/*
 * Runs a program in two phases under one deadline, taken once before the spawn. The first loop
 * drains the child's standard output until it closes; the second waits for the child itself to
 * end. Both wait in poll for short slices and look at the stop signal and the clock in between, so
 * either can cut the run short through KillAndReap.
 */
#include "Platform/process/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brenmoor::platform {
namespace {

// Polls are sliced so that a deadline read from the runtime's clock is
// noticed within this much real time.
constexpr int kPollSliceMs = 100;

// Gives poll its timeout: 250 ms left becomes 100, 40 ms stays 40, and a passed deadline becomes
// 0, since a negative timeout would make poll block without limit.
int SliceUntil(Runtime& runtime, SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime.SteadyNow()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
}

// A pidfd turns readable when its process ends, so poll can wake at that moment. If the result is
// invalid, the caller falls back to short sleeps.
UniqueFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

void KillAndReap(ChildProcess& child) {
  child.Signal(SIGKILL);
  child.Wait();
}

}  // namespace

CapturedRun RunAndCapture(const std::filesystem::path& program, const CapturedRunOptions& options) {
  CapturedRun run;
  std::shared_ptr<Runtime> system_runtime;
  Runtime* runtime = options.runtime;
  if (runtime == nullptr) {
    system_runtime = SystemRuntime();
    runtime = system_runtime.get();
  }
  const SteadyTime deadline = runtime->SteadyNow() + options.timeout;
  const auto stop_requested = [&options] { return options.stop != nullptr && options.stop->Requested(); };
  if (stop_requested()) {
    run.stopped = true;
    run.detail = "stop requested";
    return run;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.error = errno;
    run.detail = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnOptions spawn;
  spawn.arguments = options.arguments;
  spawn.descriptors.push_back({1, write_end.get()});
  SpawnResult started = SpawnProcess(program, spawn);
  // The parent's copy must go before reading: the read end reports end of file only once every
  // write end is closed.
  write_end.Reset();
  if (!started.ok()) {
    run.error = started.error;
    run.detail = started.detail;
    return run;
  }
  run.started = true;
  ChildProcess& child = started.child;

  char buffer[4096];
  bool open = true;
  while (open) {
    pollfd entry{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, SliceUntil(*runtime, deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t count = ::read(read_end.get(), buffer, sizeof buffer);
      if (count > 0) {
        // The output never exceeds the cap, so this cannot wrap. With 304 bytes of room and 1000
        // read, 304 are kept and the run ends as truncated; exactly 304 still fits.
        const std::size_t room = options.max_output_bytes - run.output.size();
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(count)));
        if (static_cast<std::size_t>(count) > room) {
          run.output_truncated = true;
          KillAndReap(child);
          run.exit = child.Wait();
          return run;
        }
      } else if (count == 0 || errno != EINTR) {
        open = false;
      }
    }
    if (open && stop_requested()) {
      run.stopped = true;
      KillAndReap(child);
      run.exit = child.Wait();
      return run;
    }
    if (open && runtime->SteadyNow() >= deadline) {
      run.timed_out = true;
      KillAndReap(child);
      run.exit = child.Wait();
      return run;
    }
  }
  read_end.Reset();

  // The output is closed; the child normally ends at the same moment, but a
  // child that closed its output and lingers is still held to the deadline.
  UniqueFd pid_fd = OpenPidFd(child.pid());
  for (;;) {
    // Asked before the stop and the deadline, so a child that has already ended keeps its own
    // status and is not marked as killed.
    if (auto status = child.TryWait()) {
      run.exit = status;
      return run;
    }
    if (stop_requested()) {
      run.stopped = true;
      KillAndReap(child);
      run.exit = child.Wait();
      return run;
    }
    if (runtime->SteadyNow() >= deadline) {
      run.timed_out = true;
      KillAndReap(child);
      run.exit = child.Wait();
      return run;
    }
    if (pid_fd) {
      pollfd entry{pid_fd.get(), POLLIN, 0};
      ::poll(&entry, 1, SliceUntil(*runtime, deadline));
    } else {
      ::poll(nullptr, 0, std::min(SliceUntil(*runtime, deadline), 10));
    }
  }
}

}  // namespace brenmoor::platform
