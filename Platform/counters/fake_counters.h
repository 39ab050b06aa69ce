#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/counters/counters.h"
#include "Platform/counters/proc_counters.h"

namespace brenmoor::platform {

// A clock for tests: time moves only when the test (or a Pause) moves it.
//   ManualClock clock;
//   ProcCounters counters(clock.Attach({.proc_root = tree / "proc", .sys_root = tree / "sys"}));
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  // The options with their clock and pause bound to this clock; Pause
  // advances it instead of sleeping. The clock must outlive the counters.
  ProcCounters::Options Attach(ProcCounters::Options options) {
    options.now = [this] { return Now(); };
    options.pause = [this](std::chrono::milliseconds d) { Advance(d); };
    return options;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// Counters whose values the test sets. A query answers the values as they
// were at its last Collect; paths match without regard to letter case.
class FakeCounters final : public PerformanceCounters {
 public:
  // Makes `path` a known counter with `value` (a rate counter's value is set
  // as already computed).
  void SetValue(const std::string& path, double value) {
    std::lock_guard lock(state_->mutex);
    state_->values[Key(path)] = value;
  }
  // The counter stays known but its next collections give no value.
  void ClearValue(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->values[Key(path)] = std::nullopt;
  }
  void set_open_fails(bool fails) { open_fails_ = fails; }
  void set_collect_fails(bool fails) {
    std::lock_guard lock(state_->mutex);
    state_->collect_fails = fails;
  }
  void set_layout(ProcessorLayout layout) { layout_ = std::move(layout); }
  void set_processes(std::optional<std::vector<ProcessEntry>> processes) {
    processes_ = std::move(processes);
  }

  // Every Pause so far, in order.
  const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }
  // Every path ever added to any query, in order, as given.
  std::vector<std::string> added_paths() const {
    std::lock_guard lock(state_->mutex);
    return state_->added;
  }

  std::unique_ptr<CounterQuery> OpenQuery() override {
    if (open_fails_) return nullptr;
    return std::make_unique<Query>(state_);
  }
  ProcessorLayout ReadProcessorLayout() override { return layout_; }
  std::optional<std::vector<ProcessEntry>> SnapshotProcesses() override { return processes_; }
  void Pause(std::chrono::milliseconds duration) override { pauses_.push_back(duration); }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::optional<double>> values;
    std::vector<std::string> added;
    bool collect_fails = false;
  };

  static std::string Key(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return path;
  }

  class Query final : public CounterQuery {
   public:
    explicit Query(std::shared_ptr<State> state) : state_(std::move(state)) {}

    CounterHandle AddCounter(std::string_view path) override {
      std::lock_guard lock(state_->mutex);
      state_->added.emplace_back(path);
      std::string key = Key(std::string(path));
      if (!state_->values.count(key)) return {};
      paths_.push_back(key);
      current_.push_back(std::nullopt);
      return CounterHandle{static_cast<std::uint32_t>(paths_.size())};
    }
    bool Collect() override {
      std::lock_guard lock(state_->mutex);
      if (state_->collect_fails) return false;
      for (size_t i = 0; i < paths_.size(); ++i) current_[i] = state_->values[paths_[i]];
      return true;
    }
    std::optional<double> ReadValue(CounterHandle counter) const override {
      if (!counter || counter.slot > current_.size()) return std::nullopt;
      return current_[counter.slot - 1];
    }

   private:
    std::shared_ptr<State> state_;
    std::vector<std::string> paths_;
    std::vector<std::optional<double>> current_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool open_fails_ = false;
  ProcessorLayout layout_;
  std::optional<std::vector<ProcessEntry>> processes_ = std::vector<ProcessEntry>{};
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace brenmoor::platform
