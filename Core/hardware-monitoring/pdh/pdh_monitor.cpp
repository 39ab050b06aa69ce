/*
 * Reads system-wide memory and kernel figures through one counter query and lists the running
 * processes. Initialize opens the query and stores a handle for each CounterIndex value; Collect
 * takes a new sample, and the two counter getters turn the last sample into plain structs through
 * Impl::Read. The query and its handles are the shared state: before Initialize has succeeded, and
 * again after Close, the counters read 0.0. GetProcessSnapshot uses neither and asks the counter
 * source directly, so it works without an open query.
 */
#include "Core/hardware-monitoring/pdh/pdh_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {
namespace {

constexpr double kBytesPerMb = 1048576.0;

// The counters of one query, in the order they are added.
enum CounterIndex : size_t {
  kPageFaults,
  kCacheFaults,
  kPageReads,
  kPageWrites,
  kStandbyCache,
  kModifiedList,
  kAvailableMBytes,
  kCommittedBytes,
  kCommitLimit,
  kPoolPaged,
  kPoolNonpaged,
  kHandleCount,
  kThreadCount,
  kContextSwitches,
  kSystemCalls,
  kInterruptTime,
  kDpcTime,
  kPrivilegedTime,
  kIdleTime,
  // Stays last: its value, 19, sizes the path and handle arrays and bounds the loop in Initialize.
  kCounterCount,
};

// Indexed by CounterIndex, so both lists must keep the same order. A path too few would still
// compile and leave a null pointer at the end, from which AddCounter's std::string argument would
// be built.
constexpr std::array<const char*, kCounterCount> kCounterPaths = {
    "\\Memory\\Page Faults/sec",
    "\\Memory\\Cache Faults/sec",
    "\\Memory\\Page Reads/sec",
    "\\Memory\\Page Writes/sec",
    "\\Memory\\Standby Cache Core Bytes",
    "\\Memory\\Modified Page List Bytes",
    "\\Memory\\Available MBytes",
    "\\Memory\\Committed Bytes",
    "\\Memory\\Commit Limit",
    "\\Memory\\Pool Paged Bytes",
    "\\Memory\\Pool Nonpaged Bytes",
    "\\Process(_Total)\\Handle Count",
    "\\Process(_Total)\\Thread Count",
    "\\System\\Context Switches/sec",
    "\\System\\System Calls/sec",
    "\\Processor(_Total)\\% Interrupt Time",
    "\\Processor(_Total)\\% DPC Time",
    "\\Processor(_Total)\\% Privileged Time",
    "\\Processor(_Total)\\% Idle Time",
};

// A count truncated toward zero into 32 bits; values outside the range (a
// damaged reading) end at the nearest limit instead of being undefined.
std::int32_t TruncateCount(double value) {
  // The negated comparison also catches NaN, which compares false with every number: it becomes 0,
  // while -3e9 becomes INT32_MIN.
  if (!(value > -2147483648.0)) return value < 0 ? INT32_MIN : 0;
  if (value >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

std::uint32_t ClampUnsigned(std::uint64_t value) {
  // Without the limit the cast would wrap: 4294967297 would become 1 instead of 4294967295.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

}  // namespace

class PDHMonitor::Impl {
 public:
  explicit Impl(std::shared_ptr<platform::PerformanceCounters> counters) : counters(std::move(counters)) {}

  double Read(CounterIndex index) const {
    // A counter that could not be added has an empty handle and reads 0.0, as does one that yields
    // no value, so a caller cannot tell either from a true zero.
    if (!query_ || !handles[index]) return 0.0;
    return query_->ReadValue(handles[index]).value_or(0.0);
  }

  std::shared_ptr<platform::PerformanceCounters> counters;
  std::unique_ptr<platform::CounterQuery> query_;
  std::array<platform::CounterHandle, kCounterCount> handles{};
};

PDHMonitor::PDHMonitor() : PDHMonitor(platform::MachineCounters()) {}

PDHMonitor::PDHMonitor(std::shared_ptr<platform::PerformanceCounters> counters)
    : impl_(std::make_unique<Impl>(counters ? std::move(counters) : platform::MachineCounters())) {}

PDHMonitor::~PDHMonitor() { Close(); }

bool PDHMonitor::Initialize() {
  impl_->query_ = impl_->counters->OpenQuery();
  if (!impl_->query_) {
    // There is no status code of a failed open on this platform; 0 keeps the
    // message's form.
    BRENMOOR_LOG(Sensors, Error, "Failed to open PDH query: 0");
    return false;
  }
  // A counter that cannot be added does not end the loop: its handle stays empty and the others
  // are still added.
  for (size_t i = 0; i < kCounterCount; ++i) AddCounter(kCounterPaths[i], impl_->handles[i]);
  // The results of both collections go unchecked, so returning true means that the query is open,
  // not that each counter has a value.
  impl_->query_->Collect();
  impl_->counters->Pause(std::chrono::milliseconds(100));
  impl_->query_->Collect();
  return true;
}

bool PDHMonitor::AddCounter(const std::string& path, platform::CounterHandle& counter) {
  // Counter names have one language here, so there is no localised retry.
  counter = impl_->query_ ? impl_->query_->AddCounter(path) : platform::CounterHandle{};
  return static_cast<bool>(counter);
}

bool PDHMonitor::Collect() { return impl_->query_ && impl_->query_->Collect(); }

PdhMemoryCounters PDHMonitor::GetMemoryCounters() const {
  PdhMemoryCounters m;
  m.page_faults_per_sec = impl_->Read(kPageFaults);
  m.cache_faults_per_sec = impl_->Read(kCacheFaults);
  m.page_reads_per_sec = impl_->Read(kPageReads);
  m.page_writes_per_sec = impl_->Read(kPageWrites);
  m.standby_cache_mb = impl_->Read(kStandbyCache) / kBytesPerMb;
  m.modified_list_mb = impl_->Read(kModifiedList) / kBytesPerMb;
  // This counter is already in megabytes, unlike the byte counters around it, so it is not
  // divided.
  m.available_mb = impl_->Read(kAvailableMBytes);
  m.committed_mb = impl_->Read(kCommittedBytes) / kBytesPerMb;
  m.commit_limit_mb = impl_->Read(kCommitLimit) / kBytesPerMb;
  m.paged_pool_mb = impl_->Read(kPoolPaged) / kBytesPerMb;
  m.nonpaged_pool_mb = impl_->Read(kPoolNonpaged) / kBytesPerMb;
  return m;
}

PdhSystemCounters PDHMonitor::GetSystemCounters() const {
  PdhSystemCounters s;
  s.handle_count = TruncateCount(impl_->Read(kHandleCount));
  s.thread_count = TruncateCount(impl_->Read(kThreadCount));
  s.context_switches_per_sec = impl_->Read(kContextSwitches);
  s.system_calls_per_sec = impl_->Read(kSystemCalls);
  s.interrupt_time_percent = impl_->Read(kInterruptTime);
  s.dpc_time_percent = impl_->Read(kDpcTime);
  s.privileged_time_percent = impl_->Read(kPrivilegedTime);
  s.idle_time_percent = impl_->Read(kIdleTime);
  return s;
}

std::vector<PdhProcessSample> PDHMonitor::GetProcessSnapshot(int max_count, const std::string& sort_by) const {
  std::vector<PdhProcessSample> samples;
  auto processes = impl_->counters->SnapshotProcesses();
  if (!processes) return samples;
  samples.reserve(processes->size());
  for (const platform::ProcessEntry& process : *processes) {
    PdhProcessSample sample;
    sample.pid = process.pid;
    sample.name = process.name;
    sample.path = process.image_path;
    sample.working_set_mb = static_cast<double>(process.working_set_bytes) / kBytesPerMb;
    sample.handle_count = process.handle_count;
    sample.thread_count = process.thread_count;
    sample.pagefile_mb = static_cast<double>(process.private_bytes) / kBytesPerMb;
    sample.uptime_seconds = ClampUnsigned(process.uptime_seconds);
    samples.push_back(std::move(sample));
  }
  if (sort_by == "cpu") {
    std::sort(samples.begin(), samples.end(),
              [](const PdhProcessSample& a, const PdhProcessSample& b) { return a.cpu_percent > b.cpu_percent; });
  } else if (sort_by == "memory") {
    std::sort(samples.begin(), samples.end(), [](const PdhProcessSample& a, const PdhProcessSample& b) {
      return a.working_set_mb > b.working_set_mb;
    });
  }
  // The cut comes after the sort, so the largest entries stay: working sets of 100, 300 and 200
  // MB, sorted by "memory" with a count of 2, leave 300 and 200. A count of 0 gives an empty list.
  if (max_count >= 0 && samples.size() > static_cast<size_t>(max_count)) samples.resize(max_count);
  return samples;
}

void PDHMonitor::Close() {
  if (!impl_) return;
  impl_->query_.reset();
  // The handles came from the query just destroyed, so they are emptied along with it. A second
  // Close, as from the destructor, finds nothing left to release.
  impl_->handles.fill(platform::CounterHandle{});
}

}  // namespace brenmoor::hardware
