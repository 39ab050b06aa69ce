#include "Platform/runtime/fake_runtime.h"

#include <algorithm>
#include <iterator>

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

  std::uint64_t id;
  {
    std::lock_guard lock(lock_);
    if (waits_ == Waits::ReturnAtOnce) {
      elapsed_ += duration;
      return true;
    }
    id = next_wait_id_++;
    blocked_.push_back(BlockedWait{id, elapsed_ + duration, stop});
  }
  changed_.notify_all();

  // Advance takes a wait out of `blocked_` the moment the clock passes its
  // end, before it wakes the thread: a test that waits for its workers to
  // park again must never count a wait that is already over. So the wait
  // is over when its entry is gone.
  auto still_blocked = [this, id] {
    return std::any_of(blocked_.begin(), blocked_.end(), [id](const BlockedWait& wait) { return wait.id == id; });
  };
  StopSignal::State& state = stop.state();
  bool time_passed = false;
  {
    std::unique_lock wait(state.lock);
    while (true) {
      {
        // Advance releases under `lock_` and only then takes each released
        // wait's lock to wake it, so this check cannot miss it.
        std::lock_guard lock(lock_);
        if (!still_blocked()) {
          time_passed = true;
          break;
        }
      }
      if (state.requested) break;
      state.changed.wait(wait);
    }
  }

  if (!time_passed) {
    {
      std::lock_guard lock(lock_);
      std::erase_if(blocked_, [id](const BlockedWait& wait) { return wait.id == id; });
    }
    changed_.notify_all();
  }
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
  std::vector<BlockedWait> released;
  {
    std::lock_guard lock(lock_);
    elapsed_ += step;
    const auto ended = std::stable_partition(blocked_.begin(), blocked_.end(),
                                             [this](const BlockedWait& wait) { return wait.end > elapsed_; });
    released.assign(std::make_move_iterator(ended), std::make_move_iterator(blocked_.end()));
    blocked_.erase(ended, blocked_.end());
  }
  changed_.notify_all();
  WakeReleasedWaits(released);
}

void FakeRuntime::SetSystemNow(SystemTime now) {
  std::lock_guard lock(lock_);
  system_start_ = now - std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

void FakeRuntime::WakeReleasedWaits(const std::vector<BlockedWait>& released) {
  for (const BlockedWait& wait : released) {
    StopSignal::State& state = wait.stop.state();
    { std::lock_guard lock(state.lock); }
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
