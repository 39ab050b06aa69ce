/*
 * Runs waits and threads on the machine's real clocks and std::thread, and holds the stop signal,
 * the thread handle and the thread border that runtimes share. A wait sleeps on the stop signal's
 * own condition variable, so a request made through any copy of the signal wakes it. What escapes
 * a body passes from RunThreadBody to ReportEscape, which picks the caller's reporter, the
 * process-wide one or standard error.
 */
#include <pthread.h>

#include <cstdio>
#include <exception>

#include "Platform/crash/crash_signals.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {
namespace {

class LinuxRuntime final : public Runtime {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }

  bool WaitFor(std::chrono::nanoseconds duration, const StopSignal& stop) override {
    StopSignal::State& state = stop.state();
    std::unique_lock lock(state.lock);
    // Checked before the duration, so even a zero wait returns false once a stop was requested.
    if (state.requested) return false;
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    const SteadyTime deadline = SteadyNow() + duration;
    // The predicate's last value is the result: a stop seen at the deadline still counts as a
    // stop, and a spurious wakeup goes back to the same deadline.
    return !state.changed.wait_until(lock, deadline, [&state] { return state.requested; });
  }

  RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    return RuntimeThread(std::thread(
        [name = std::move(name), body = std::move(body)] { RunThreadBody(name, body); }));
  }
};

std::mutex reporter_lock;
ThreadEscapeReporter& ProcessReporter() {
  static ThreadEscapeReporter reporter;
  return reporter;
}

void ReportEscape(const ThreadEscapeReporter& report, const std::string& name, std::string_view what) noexcept {
  try {
    if (report) {
      // If this throws, the process-wide reporter is skipped and the text goes to standard error.
      report(name, what);
      return;
    }
    ThreadEscapeReporter process_reporter;
    {
      std::lock_guard lock(reporter_lock);
      // Copied so that the call runs without the lock; a reporter may then call
      // SetThreadEscapeReporter without deadlock.
      process_reporter = ProcessReporter();
    }
    if (process_reporter) {
      process_reporter(name, what);
      return;
    }
  } catch (...) {
    // A reporter that throws falls back to standard error below.
  }
  std::fprintf(stderr, "Thread %s ended by an exception: %.*s\n", name.c_str(), static_cast<int>(what.size()),
               what.data());
}

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::Request() const {
  {
    // Without the lock, a waiter that had just read false but not yet slept would miss the
    // notification.
    std::lock_guard lock(state_->lock);
    state_->requested = true;
  }
  state_->changed.notify_all();
}

bool StopSignal::Requested() const {
  std::lock_guard lock(state_->lock);
  return state_->requested;
}

const StopSignal& StopSignal::Never() {
  static const StopSignal never;
  return never;
}

RuntimeThread& RuntimeThread::operator=(RuntimeThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process.
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void RuntimeThread::Join() {
  if (!thread_.joinable()) return;
  // std::thread::join throws when a thread joins itself, which would be fatal in the destructor.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void RuntimeThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

std::shared_ptr<Runtime> SystemRuntime() {
  static const std::shared_ptr<Runtime> runtime = std::make_shared<LinuxRuntime>();
  return runtime;
}

void SetThreadEscapeReporter(ThreadEscapeReporter reporter) {
  std::lock_guard lock(reporter_lock);
  ProcessReporter() = std::move(reporter);
}

void RunThreadBody(const std::string& name, const std::function<void()>& body,
                   const ThreadEscapeReporter& report) noexcept {
  // The system keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  PrepareThreadCrashStack();
  try {
    body();
  } catch (const std::exception& error) {
    ReportEscape(report, name, error.what());
  } catch (...) {
    ReportEscape(report, name, "unknown exception");
  }
}

}  // namespace brenmoor::platform
