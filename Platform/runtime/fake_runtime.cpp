#include "Platform/runtime/fake_runtime.h"

#include <algorithm>

namespace brenmoor::platform {
namespace {

// Far from the steady clock's epoch, which components take for "never".
constexpr std::chrono::hours kSteadyStart{1000};

}  // namespace

FakeRuntime::FakeRuntime(Waits waits)
    : waits_(waits), system_start_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours(12)) {}

FakeRuntime::~FakeRuntime() {
  // Threads started here call back into this object when they end.
  AwaitAllThreadsEnded();
}

SteadyTime FakeRuntime::SteadyNow() const {
  std::lock_guard lock(lock_);
  return SteadyTime(kSteadyStart) + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

SystemTime FakeRuntime::SystemNow() const {
  std::lock_guard lock(lock_);
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

bool FakeRuntime::WaitFor(std::chrono::nanoseconds duration, const StopSignal& stop) {
  if (stop.Requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;

  std::chrono::nanoseconds end;
  {
    std::lock_guard lock(lock_);
    if (waits_ == Waits::ReturnAtOnce) {
      elapsed_ += duration;
      return true;
    }
    end = elapsed_ + duration;
    blocked_.push_back(stop);
  }
  changed_.notify_all();

  StopSignal::State& state = stop.state();
  bool time_passed = false;
  {
    std::unique_lock wait(state.lock);
    while (true) {
      if (state.requested) break;
      {
        // Advance changes the clock under `lock_` and only then takes each
        // blocked wait's lock to wake it, so this check cannot miss it.
        std::lock_guard lock(lock_);
        if (elapsed_ >= end) {
          time_passed = true;
          break;
        }
      }
      state.changed.wait(wait);
    }
  }

  {
    std::lock_guard lock(lock_);
    const auto mine = std::find_if(blocked_.begin(), blocked_.end(),
                                   [&state](const StopSignal& other) { return &other.state() == &state; });
    if (mine != blocked_.end()) blocked_.erase(mine);
  }
  changed_.notify_all();
  return time_passed;
}

RuntimeThread FakeRuntime::StartThread(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(lock_);
    started_.push_back(name);
    ++running_;
  }
  auto record_escape = [this](std::string_view thread_name, std::string_view what) {
    std::lock_guard lock(lock_);
    escapes_.push_back(std::string(thread_name) + ": " + std::string(what));
  };
  try {
    return RuntimeThread(std::thread([this, name = std::move(name), body = std::move(body), record_escape] {
      RunThreadBody(name, body, record_escape);
      // Notified under the lock: a test that sees the count drop may
      // destroy the runtime at once, while a notify after unlocking would
      // still be touching it.
      std::lock_guard lock(lock_);
      --running_;
      changed_.notify_all();
    }));
  } catch (...) {
    std::lock_guard lock(lock_);
    --running_;
    throw;
  }
}

void FakeRuntime::Advance(std::chrono::nanoseconds step) {
  {
    std::lock_guard lock(lock_);
    elapsed_ += step;
  }
  WakeBlockedWaits();
}

void FakeRuntime::SetSystemNow(SystemTime now) {
  std::lock_guard lock(lock_);
  system_start_ = now - std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

void FakeRuntime::WakeBlockedWaits() {
  std::vector<StopSignal> blocked;
  {
    std::lock_guard lock(lock_);
    blocked = blocked_;
  }
  for (const StopSignal& signal : blocked) {
    StopSignal::State& state = signal.state();
    { std::lock_guard wait(state.lock); }
    state.changed.notify_all();
  }
}

int FakeRuntime::BlockedWaits() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(blocked_.size());
}

bool FakeRuntime::AwaitBlockedWaits(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(blocked_.size()) >= count; });
}

std::vector<std::string> FakeRuntime::StartedThreads() const {
  std::lock_guard lock(lock_);
  return started_;
}

int FakeRuntime::RunningThreads() const {
  std::lock_guard lock(lock_);
  return running_;
}

bool FakeRuntime::AwaitAllThreadsEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::vector<std::string> FakeRuntime::Escapes() const {
  std::lock_guard lock(lock_);
  return escapes_;
}

}  // namespace brenmoor::platform
