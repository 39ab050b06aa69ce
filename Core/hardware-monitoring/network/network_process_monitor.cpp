/*
 * Keeps network figures per process id in one map, entries_, fed by two threads. The trace thread
 * hands kernel events to OnTraceEvent, which adds up bytes; the poll thread scans the socket owner
 * tables for connection counts and then turns the bytes gathered since the last rate into new
 * rates. entries_mutex_ covers the map for both threads and for readers. Shutdown sets the stop
 * flag and signal, stops the session and joins both threads; the flag stays set, so a monitor that
 * was shut down does not start again.
 */
#include "Core/hardware-monitoring/network/network_process_monitor.h"

#include <algorithm>
#include <set>

#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/kernel_trace/event_schema.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/process/process_identity.h"

namespace brenmoor::hardware {
namespace {

constexpr const char* kSessionName = "BrenmoorNetworkMonitor";
// Events that claim more bytes than this are dropped whole, so that one absurd size cannot spoil a
// running total.
constexpr std::uint32_t kMaxEventSize = 99'999'999;
constexpr std::chrono::milliseconds kMinPoll{100};
constexpr std::chrono::milliseconds kMaxPoll{60000};
constexpr std::chrono::seconds kRateHold{6};
constexpr std::chrono::minutes kIdleLifetime{60};

// The kernel's own work (idle and system) shows up under these ids.
bool IsSystemPid(std::uint32_t pid) { return pid == 0 || pid == 4; }

std::int64_t ToNanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

}  // namespace

NetworkProcessMonitor::NetworkProcessMonitor(NetworkProcessMonitorOptions options) : options_(std::move(options)) {
  // Must come first: the default tables and the default session below both copy this runtime.
  if (!options_.runtime) options_.runtime = platform::SystemRuntime();
  if (!options_.tables) {
    platform::LinuxNetTablesOptions tables;
    tables.runtime = options_.runtime;
    options_.tables = platform::MakeLinuxNetTables(std::move(tables));
  }
  if (!options_.process_start_time) {
    options_.process_start_time = [](std::uint32_t pid) {
      return platform::RunningStartTime(static_cast<pid_t>(pid));
    };
  }
  if (!options_.make_session) {
    auto runtime = options_.runtime;
    // Captures the runtime and not this, so the factory does not depend on the monitor's address.
    options_.make_session = [runtime](const std::string& name) {
      krabs::session_options session;
      session.runtime = runtime;
      session.on_started = [](const std::string& collector, const std::string& fallback_reason) {
        if (fallback_reason.empty()) {
          BRENMOOR_LOG(Sensors, Info, "[NetworkProcessMonitor] Kernel trace running on " + collector);
        } else {
          BRENMOOR_LOG(Sensors, Warn,
                       "[NetworkProcessMonitor] Kernel trace falls back to " + collector + " (" + fallback_reason +
                           "); per-process bytes are sampled, not traced");
        }
      };
      return std::make_unique<krabs::kernel_session>(name, std::move(session));
    };
  }
}

NetworkProcessMonitor::~NetworkProcessMonitor() { Shutdown(); }

bool NetworkProcessMonitor::Initialize() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // Returns true without starting anything when already running, and also after Shutdown, since
  // stop_requested_ is never cleared.
  if (initialized_.load() || stop_requested_.load()) return true;
  initialized_.store(true);

  bool trace_on = false;
  std::chrono::milliseconds poll_interval{2000};
  // The configuration is consulted only when at least one option was left empty; an option that
  // was given still wins over it.
  if (!options_.enable_trace || !options_.poll_interval) {
    const auto snapshot = Brenmoor::ConfigManager::GetInstance().GetSnapshot();
    trace_on = options_.enable_trace.value_or(snapshot.enableNetworkEtw);
    poll_interval = options_.poll_interval.value_or(std::chrono::milliseconds(snapshot.processPollMs));
  } else {
    trace_on = *options_.enable_trace;
    poll_interval = *options_.poll_interval;
  }
  // Stored back before the threads start, because PollConnectionTables reads it from there. A
  // setting of 20 ms becomes 100 ms, and five minutes become 60 s.
  options_.poll_interval = std::clamp(poll_interval, kMinPoll, kMaxPoll);

  // A trace left behind by an earlier run of the service needs no stopping
  // here: the kernel drops an eBPF program with the process that loaded it.
  // Without root the eBPF trace cannot load and the session counts the
  // bytes of the sockets this account can see instead, so the switch alone
  // decides.
  if (trace_on) {
    etw_thread_ = options_.runtime->StartThread("net-trace", [this] { KrabsETWThread(); });
  }
  poll_thread_ = options_.runtime->StartThread("net-owner-poll", [this] { PollConnectionTables(); });
  return true;
}

// The flag goes up before the session is looked at: a trace thread that has not built its session
// yet finds the flag afterwards and leaves. The poll thread is woken from its wait by stop_. A
// second call, such as the destructor's, finds the same state and is harmless.
void NetworkProcessMonitor::Shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  stop_requested_.store(true);
  stop_.Request();
  {
    // Released before the joins: the trace thread takes session_mutex_ while building its session,
    // and waiting for it with the lock held would deadlock.
    std::lock_guard lock(session_mutex_);
    if (session_) session_->stop();
  }
  etw_thread_.Join();
  poll_thread_.Join();
  initialized_.store(false);
}

std::int64_t NetworkProcessMonitor::Now() const {
  return ToNanoseconds(options_.runtime->SteadyNow().time_since_epoch());
}

ProcessNetworkStats NetworkProcessMonitor::GetProcessStats(std::uint32_t pid) const {
  std::lock_guard lock(entries_mutex_);
  const auto found = entries_.find(pid);
  if (found == entries_.end()) return {};
  return found->second.stats;
}

std::string NetworkProcessMonitor::GetProcessName(std::uint32_t pid) {
  return options_.tables->ReadProcessName(pid).value_or("Unknown");
}

// Finds or makes the entry. The reference stays valid only while entries_mutex_ is held, as
// another thread may erase the entry after that. The start time noted here is what later shows
// that the pid has passed to another process.
ProcessNetworkEntry& NetworkProcessMonitor::EntryFor(std::uint32_t pid, std::int64_t now) {
  auto [found, made] = entries_.try_emplace(pid);
  // The first window starts when the process is first seen, so its first
  // rate covers only the time it was watched.
  if (made) {
    found->second.window_start = now;
    found->second.start_time = options_.process_start_time(pid);
  }
  return found->second;
}

void NetworkProcessMonitor::OnTraceEvent(const krabs::event_record& record, krabs::trace_context& context) {
  if (stop_requested_.load()) return;
  try {
    const std::uint8_t opcode = record.header.descriptor.opcode;
    krabs::event_schema schema(record, context);
    krabs::property_reader reader(schema);
    const std::uint32_t pid = reader.read_u32("PID");
    if (IsSystemPid(pid)) return;

    const bool send = opcode == krabs::tcpip::kSendV4 || opcode == krabs::tcpip::kSendV6;
    const bool receive = opcode == krabs::tcpip::kReceiveV4 || opcode == krabs::tcpip::kReceiveV6;
    if (send || receive) {
      const std::uint32_t size = reader.read_u32("size");
      // Checked before EntryFor, so a refused event does not make an entry either.
      if (size == 0 || size > kMaxEventSize) return;
      const std::int64_t now = Now();
      std::lock_guard lock(entries_mutex_);
      ProcessNetworkEntry& entry = EntryFor(pid, now);
      (send ? entry.bytes_sent : entry.bytes_received) += size;
      // A pid of 0 marks a record not filled in yet, so the name is looked up once and not for
      // each event.
      if (entry.stats.pid == 0) {
        entry.stats.pid = pid;
        entry.stats.name = GetProcessName(pid);
      }
    } else if (opcode >= 12 && opcode <= 16) {
      const std::int64_t now = Now();
      std::lock_guard lock(entries_mutex_);
      if (entries_.find(pid) == entries_.end()) {
        ProcessNetworkEntry& entry = EntryFor(pid, now);
        entry.stats.pid = pid;
        entry.stats.name = GetProcessName(pid);
      }
    }
  } catch (...) {
    // A record that cannot be decoded is dropped; the trace goes on.
  }
}

void NetworkProcessMonitor::KrabsETWThread() {
  try {
    {
      std::lock_guard lock(session_mutex_);
      session_.reset();
      session_ = options_.make_session(kSessionName);
      trace_source_ = krabs::kernel_event_source(krabs::tcpip::kEnableFlag, krabs::tcpip::tcp_provider());
      trace_source_.add_event_callback(
          [this](const krabs::event_record& record, krabs::trace_context& context) { OnTraceEvent(record, context); });
      session_->add_source(trace_source_);
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Error, std::string("[NetworkProcessMonitor] KrabsETW error: ") + e.what());
    return;
  }
  // Shutdown stops the session once it exists; before that, this flag.
  if (stop_requested_.load()) return;
  // Run without session_mutex_, which Shutdown needs in order to call stop on the running session.
  try {
    session_->run();
  } catch (const std::exception& e) {
    // The monitor goes on with table data only.
    BRENMOOR_LOG(Sensors, Debug, std::string("[NetworkProcessMonitor] Kernel trace ended: ") + e.what());
  }
}

void NetworkProcessMonitor::PollConnectionTables() {
  const auto interval = options_.poll_interval.value_or(std::chrono::milliseconds(2000));
  while (!stop_requested_.load()) {
    // The scan comes before the rates, so entries of ended processes are gone by the time rates
    // are worked out.
    UpdateConnectionTables();
    UpdateRates();
    // A false result means that stop_ was raised during the wait, so shutting down need not sit
    // out an interval of up to 60 s.
    if (!options_.runtime->WaitFor(interval, stop_)) break;
  }
}

void NetworkProcessMonitor::UpdateRates() {
  const std::int64_t now = Now();
  std::lock_guard lock(entries_mutex_);
  for (auto& [pid, entry] : entries_) {
    const std::int64_t window_ms = (now - entry.window_start) / 1'000'000;
    const double seconds = static_cast<double>(window_ms) / 1000.0;
    // A shorter window is left open and its bytes wait for a later pass: polling every 100 ms
    // still gives about one rate per second, not ten jumpy ones.
    if (seconds < 1.0) continue;
    ProcessNetworkStats& stats = entry.stats;
    // The totals hold the counts at the last rate, so the difference is this window's traffic:
    // 5000 bytes now, 2000 then, over 2 s give 1500 per second. A total is only ever copied from
    // its counter, so the unsigned subtraction cannot wrap.
    stats.recv_bytes_per_sec = static_cast<double>(entry.bytes_received - stats.total_recv_bytes) / seconds;
    stats.send_bytes_per_sec = static_cast<double>(entry.bytes_sent - stats.total_send_bytes) / seconds;
    stats.total_recv_bytes = entry.bytes_received;
    stats.total_send_bytes = entry.bytes_sent;
    stats.last_update = entry.window_start = now;
  }
}

void NetworkProcessMonitor::DropEndedProcesses() {
  std::lock_guard lock(entries_mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Two signs end an entry: no process runs under the pid, or its start time differs from the
    // one noted. If none could be noted, only the first applies.
    const auto current = options_.process_start_time(it->first);
    // A freed pid goes to the next process at once: the old totals are not
    // its own.
    const bool ended = !current || (it->second.start_time && *it->second.start_time != *current);
    it = ended ? entries_.erase(it) : std::next(it);
  }
}

void NetworkProcessMonitor::UpdateConnectionTables() {
  // Goes first so that a reused pid gets a new entry with zero bytes instead of adding to its
  // predecessor's.
  DropEndedProcesses();
  std::map<std::uint32_t, std::uint32_t> counts;
  for (const auto table : {platform::SocketTable::kTcp4, platform::SocketTable::kUdp4}) {
    const auto rows = options_.tables->ReadSocketOwners(table);
    // A table that cannot be read adds nothing, and the other one is still counted.
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (!IsSystemPid(row.pid)) ++counts[row.pid];
    }
  }

  const std::int64_t now = Now();
  std::lock_guard lock(entries_mutex_);
  for (const auto& [pid, count] : counts) {
    ProcessNetworkEntry& entry = EntryFor(pid, now);
    entry.stats.connections = count;
    entry.stats.pid = pid;
    // The name is read only while it is empty, which spares a lookup per process on each scan.
    if (entry.stats.name.empty()) entry.stats.name = GetProcessName(pid);
  }
  for (auto& [pid, entry] : entries_) {
    // Processes without a row in this scan fall through to here. Their count must be reset, or the
    // number from an earlier scan would stand.
    if (counts.count(pid) != 0) continue;
    entry.stats.connections = 0;
    if (now - entry.stats.last_update >= ToNanoseconds(kRateHold)) {
      entry.stats.recv_bytes_per_sec = entry.stats.send_bytes_per_sec = 0.0;
    }
  }

  // An idle entry goes after an hour; its age counts from its last rate, or
  // from when it was made, and bytes not yet in a rate keep it.
  const std::int64_t later = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const ProcessNetworkEntry& entry = it->second;
    // Before the first rate last_update is 0, and an age counted from there would be the whole
    // reading of the steady clock; window_start stands in for it.
    const std::int64_t since = entry.stats.last_update != 0 ? entry.stats.last_update : entry.window_start;
    const bool idle = entry.stats.connections == 0 && entry.stats.total_recv_bytes == 0 &&
                      entry.stats.total_send_bytes == 0 && entry.bytes_sent == 0 && entry.bytes_received == 0;
    if (idle && (later - since) / 60'000'000'000LL > kIdleLifetime.count()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brenmoor::hardware
