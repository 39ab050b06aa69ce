#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/counters/counters.h"

namespace brenmoor::platform {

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

  static std::string Key(std::string_view path) { return text::ToLower(path); }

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
