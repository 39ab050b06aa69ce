#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Bridge/browser/grpc-server/hardware_source.h"

// A hardware source whose records the test (or the benchmark) sets. Every
// getter answers a copy of what was set last and counts its calls; a getter
// can be made to throw, and the drive read can be held until released, to
// stand for a slow disk inventory.

namespace brenmoor::service {

class FakeHardwareSource final : public HardwareSource {
 public:
  void SetCpu(hardware::CpuInfo cpu) { Set(cpu_, std::move(cpu)); }
  void SetGpu(hardware::GpuInfo gpu) { Set(gpu_, std::move(gpu)); }
  void SetMemory(hardware::MemoryInfo memory) { Set(memory_, std::move(memory)); }
  void SetMotherboard(hardware::MotherboardInfo board) { Set(board_, std::move(board)); }
  void SetDrives(std::vector<DriveRecord> drives) { Set(drives_, std::move(drives)); }
  void SetAdapters(std::vector<hardware::NetworkInfo> adapters) { Set(adapters_, std::move(adapters)); }
  // The views by kind: 0 CPU, 1 GPU, 2 memory, 3 disk, 4 network.
  void SetProcesses(int view, std::vector<hardware::ProcessInfo> processes) {
    std::lock_guard lock(mutex_);
    if (view >= 0 && view < 5) processes_[view] = std::move(processes);
  }
  // From now on the lists set are the machine's processes, and the views
  // show what the last finished process refresh found, as the machine's
  // do: a refresh lists the processes as it begins and shows them as it
  // ends. Empty until the first refresh.
  void ShowProcessesThroughRefreshes() {
    std::lock_guard lock(mutex_);
    views_follow_refreshes_ = true;
  }
  void SetLHMReady(bool ready) { lhm_ready_ = ready; }
  // From now on the sensor-service state answered as given, its age
  // included; SetLHMReady no longer counts.
  void SetLHMStatus(hardware::LHMStatus status) {
    std::lock_guard lock(mutex_);
    lhm_status_ = std::move(status);
  }
  void SetDcmSensors(bool found) { dcm_ = found; }
  void SetInitialized(bool initialized) { initialized_ = initialized; }
  // Names a getter ("cpu", "gpu", "memory", "motherboard", "disks",
  // "network", "processes") that throws std::runtime_error(`text`) from now
  // on; an empty name stops the throwing.
  void ThrowFrom(std::string getter, std::string text = "source failed") {
    std::lock_guard lock(mutex_);
    throwing_ = std::move(getter);
    throw_text_ = std::move(text);
  }
  // While held, GetDiskInfo waits until released.
  void HoldDiskReads() { SetHeld(disks_held_, true); }
  void ReleaseDiskReads() { SetHeld(disks_held_, false); }

  // While held, GetMotherboardInfo waits until released.
  void HoldBoardReads() { SetHeld(boards_held_, true); }
  void ReleaseBoardReads() { SetHeld(boards_held_, false); }
  int most_concurrent_board_reads() const { return most_board_reads_running_.load(); }

  int disk_reads() const { return disk_reads_.load(); }
  // The most drive reads that were ever under way at the same time.
  int most_concurrent_disk_reads() const { return most_disk_reads_running_.load(); }
  int disk_resets() const { return disk_resets_.load(); }
  int sensor_cycles() const { return sensor_cycles_.load(); }
  int process_updates() const { return process_updates_.load(); }
  // While held, a process refresh waits until released (or 30 s of real
  // time at the latest), whatever the stop says: a refresh stuck in one
  // process.
  void HoldProcessUpdates() { SetHeld(process_updates_held_, true); }
  void ReleaseProcessUpdates() { SetHeld(process_updates_held_, false); }
  // While set, a process refresh runs like a long scan: it ends only when
  // the refreshes are stopped (SetProcessUpdatesStopped), as the machine's
  // does at its next process, or after 30 s of real time at the latest.
  void SetLongProcessScans(bool on) { long_scans_ = on; }
  // Refreshes under way at this moment.
  int process_updates_running() const { return process_updates_running_.load(); }
  int motherboard_reads() const { return motherboard_reads_.load(); }
  int network_reads() const { return network_reads_.load(); }

  hardware::CpuInfo GetCpuInfo() const override { return Get(cpu_, "cpu"); }
  hardware::GpuInfo GetGpuInfo() const override { return Get(gpu_, "gpu"); }
  hardware::MemoryInfo GetMemoryInfo() const override { return Get(memory_, "memory"); }
  hardware::MotherboardInfo GetMotherboardInfo() const override {
    ++motherboard_reads_;
    const int reading = ++board_reads_running_;
    int highest = most_board_reads_running_.load();
    while (reading > highest && !most_board_reads_running_.compare_exchange_weak(highest, reading)) {
    }
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !boards_held_; });
    --board_reads_running_;
    ThrowIfNamed("motherboard");
    return board_;
  }
  std::vector<DriveRecord> GetDiskInfo() const override {
    ++disk_reads_;
    const int reading = ++disk_reads_running_;
    int highest = most_disk_reads_running_.load();
    while (reading > highest && !most_disk_reads_running_.compare_exchange_weak(highest, reading)) {
    }
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !disks_held_; });
    --disk_reads_running_;
    ThrowIfNamed("disks");
    return drives_;
  }
  void ResetDiskCache() override { ++disk_resets_; }
  std::vector<hardware::NetworkInfo> GetNetworkAdapters() const override {
    ++network_reads_;
    return Get(adapters_, "network");
  }
  std::vector<hardware::ProcessInfo> GetTopProcesses(int kind, std::size_t limit) const override {
    return View(kind == 1 || kind == 2 ? kind : 0, limit);
  }
  std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t limit) const override { return View(3, limit); }
  std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const override {
    return View(4, limit);
  }
  hardware::LHMStatus GetLHMStatus() const override {
    {
      std::lock_guard lock(mutex_);
      if (lhm_status_) return *lhm_status_;
    }
    return hardware::LHMStatus{false, lhm_ready_.load(), lhm_ready_.load() ? "Ready" : "Not ready", std::nullopt};
  }
  bool HasDcmSensors() const override { return dcm_.load(); }
  bool IsInitialized() const override { return initialized_.load(); }
  void StartSensorCycle() override { ++sensor_cycles_; }
  void UpdateProcesses() override {
    ++process_updates_;
    std::unique_lock lock(mutex_);
    std::vector<hardware::ProcessInfo> listed[5];
    for (int i = 0; i < 5; ++i) listed[i] = processes_[i];
    if (long_scans_.load() || process_updates_held_) {
      ++process_updates_running_;
      released_.wait_for(lock, std::chrono::seconds(30), [this] {
        return !process_updates_held_ && (!long_scans_.load() || processes_stopped_);
      });
      --process_updates_running_;
    }
    ThrowIfNamed("processes");
    for (int i = 0; i < 5; ++i) views_[i] = std::move(listed[i]);
  }
  void SetProcessUpdatesStopped(bool stopped) override {
    {
      std::lock_guard lock(mutex_);
      processes_stopped_ = stopped;
    }
    released_.notify_all();
  }

 private:
  // A reader held by `flag` waits on released_ until the flag is cleared.
  void SetHeld(bool& flag, bool held) {
    {
      std::lock_guard lock(mutex_);
      flag = held;
    }
    released_.notify_all();
  }
  template <typename T>
  void Set(T& member, T value) {
    std::lock_guard lock(mutex_);
    member = std::move(value);
  }
  template <typename T>
  T Get(const T& member, const char* name) const {
    std::lock_guard lock(mutex_);
    ThrowIfNamed(name);
    return member;
  }
  std::vector<hardware::ProcessInfo> View(int view, std::size_t limit) const {
    std::lock_guard lock(mutex_);
    ThrowIfNamed("processes");
    auto list = views_follow_refreshes_ ? views_[view] : processes_[view];
    if (list.size() > limit) list.resize(limit);
    return list;
  }
  // Called with `mutex_` held.
  void ThrowIfNamed(const char* name) const {
    if (throwing_ == name) throw std::runtime_error(throw_text_);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  hardware::CpuInfo cpu_;
  hardware::GpuInfo gpu_;
  hardware::MemoryInfo memory_;
  hardware::MotherboardInfo board_;
  std::vector<DriveRecord> drives_;
  std::vector<hardware::NetworkInfo> adapters_;
  std::vector<hardware::ProcessInfo> processes_[5];
  std::vector<hardware::ProcessInfo> views_[5];  // what the last finished refresh found
  bool views_follow_refreshes_ = false;
  bool process_updates_held_ = false;
  std::optional<hardware::LHMStatus> lhm_status_;
  std::string throwing_;
  std::string throw_text_;
  bool disks_held_ = false;
  bool boards_held_ = false;
  std::atomic<bool> lhm_ready_{false};
  std::atomic<bool> dcm_{false};
  std::atomic<bool> initialized_{true};
  mutable std::atomic<int> disk_reads_{0};
  mutable std::atomic<int> disk_reads_running_{0};
  mutable std::atomic<int> most_disk_reads_running_{0};
  mutable std::atomic<int> board_reads_running_{0};
  mutable std::atomic<int> most_board_reads_running_{0};
  std::atomic<int> disk_resets_{0};
  std::atomic<int> sensor_cycles_{0};
  std::atomic<int> process_updates_{0};
  std::atomic<int> process_updates_running_{0};
  std::atomic<bool> long_scans_{false};
  bool processes_stopped_ = false;  // under mutex_
  mutable std::atomic<int> motherboard_reads_{0};
  mutable std::atomic<int> network_reads_{0};
};

}  // namespace brenmoor::service
