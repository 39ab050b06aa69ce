#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/dns/dns.h"
#include "Platform/executable_trust/executable_trust.h"
#include "Platform/gpu_clients/gpu_clients.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// Logs into a folder of its own, so that log assertions see only the lines
// of the test at hand.
class SensorsLog {
 public:
  SensorsLog() {
    Brenmoor::Logging::SetLogRoot(root_.path());
    Brenmoor::Logging::SetFileLoggingEnabled(true);
    Brenmoor::Logging::SetConsoleMirror(false);
    Brenmoor::Logging::SetGlobalLevel(static_cast<int>(Brenmoor::Logging::LogLevel::Info));
  }
  int Count(const std::string& text) const {
    std::ifstream in(root_.path() / "log" / "sensors.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  TempFolder root_;
};

// Answers every look-up with one answer and remembers the names asked.
class FakeResolver final : public platform::DnsResolver {
 public:
  platform::DnsAnswer answer;
  std::vector<std::string> asked;

  platform::DnsAnswer QueryAddress(std::string_view name) override {
    std::lock_guard lock(mutex_);
    asked.emplace_back(name);
    return answer;
  }

 private:
  std::mutex mutex_;
};

// Counts scans, keeps the bytes each scan read from the descriptor it was
// given, and answers `result`; while held, a scan waits until it is
// released or stopped.
class FakeScanner final : public platform::MalwareScanner {
 public:
  explicit FakeScanner(platform::ScanResult result = platform::ScanResult::kClean) : result_(result) {}

  platform::ScanResult ScanOpenedFile(int descriptor, const platform::StopSignal& stop) override {
    ++scans;
    std::string content;
    char block[4096];
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(descriptor, block, sizeof block, offset);
      if (got <= 0) break;
      content.append(block, static_cast<std::size_t>(got));
      offset += got;
    }
    std::unique_lock lock(mutex_);
    scanned_.push_back(std::move(content));
    ++waiting_;
    changed_.notify_all();
    while (held_ && !stop.Requested()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    --waiting_;
    return stop.Requested() ? platform::ScanResult::kUnavailable : result_;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // The bytes of every scan so far, oldest first.
  std::vector<std::string> Scanned() {
    std::lock_guard lock(mutex_);
    return scanned_;
  }
  // Blocks (in real time, bounded) until a scan waits.
  bool AwaitScan() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
  }

  std::atomic<int> scans{0};

 private:
  platform::ScanResult result_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::string> scanned_;
};

inline constexpr char kAdapter[] = "0000:03:00.0";

class FakeGpuClients final : public platform::GpuClients {
 public:
  std::vector<platform::GpuAdapterListing> adapters = {{"card0", kAdapter, "amdgpu"}};
  std::map<std::uint32_t, platform::ProcessGpuClients> processes;

  // One client of `pid` on the adapter with `busy_ns` on "gfx".
  void Set(std::uint32_t pid, std::uint64_t busy_ns, std::uint64_t vram = 0, std::uint64_t gtt = 0) {
    platform::GpuClientUsage client;
    client.pci_address = kAdapter;
    client.client_id = std::to_string(pid);
    client.engine_busy_ns["gfx"] = busy_ns;
    client.dedicated_bytes = vram;
    client.shared_bytes = gtt;
    processes[pid] = {"app" + std::to_string(pid), {client}};
  }

  std::vector<platform::GpuAdapterListing> ListAdapters() override { return adapters; }
  std::vector<std::uint32_t> ListProcessIds() override {
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, process] : processes) pids.push_back(pid);
    return pids;
  }
  std::optional<platform::ProcessGpuClients> ReadProcessClients(std::uint32_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
};

// Waits (in real time, bounded) for work on another thread to show.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brenmoor::testing
