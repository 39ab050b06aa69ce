#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "Core/hardware-monitoring/cpu-counters/cpu_counters.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Core/hardware-monitoring/memory/memory_info_builder.h"
#include "Core/hardware-monitoring/motherboard/motherboard_monitor.h"
#include "Core/hardware-monitoring/pdh/pdh_monitor.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// How the sensor thread paces itself. Tests shorten nothing: they move the
// fake runtime's clock.
struct SensorPollTiming {
  // Between two requests for readings. The sibling refreshes by itself
  // about once a second; asking more often reads the same values.
  std::chrono::milliseconds interval{1000};
  // Requests in a row without a reply after which the sibling counts as hung
  // (each waits out the client's own reply bound).
  int unanswered_limit = 2;
  // Failed requests in a row (pipe broken, not connected) after which the
  // sibling is started again even though it has not ended.
  int failed_limit = 3;
  // The pause before the first restart; it doubles with every restart that
  // does not lead to an answer, up to `longest_back_off`.
  std::chrono::milliseconds first_back_off{1000};
  std::chrono::milliseconds longest_back_off{60000};
  // How long from the monitor's start a sensor service that could not be
  // reached at first is still started again: as long as the service host
  // waits for it before it stops the service.
  std::chrono::milliseconds first_connect_window{kSensorServiceGracePeriod};
  // The pauses between those first tries stop doubling here, so that one
  // that comes late in the window is still met before the window ends.
  std::chrono::milliseconds longest_first_back_off{4000};
  // Readings older than this are reported with their age.
  std::chrono::milliseconds stale_after{5000};
};

// What the sensor thread shares with the rest of the monitor. The thread
// holds its own reference, so nothing it writes can be freed under it; the
// monitor's destructor also waits for the thread's end.
//
// Only the sensor thread talks to the sensor service: requests and the
// telemetry cycle read the last readings it stored and never wait on the
// pipe, so a sibling that is stopped, hung or dead stalls none of them.
struct SensorClientState {
  explicit SensorClientState(std::shared_ptr<platform::Runtime> clock) : runtime(std::move(clock)) {}

  const std::shared_ptr<platform::Runtime> runtime;
  SensorPollTiming timing;
  // Requested by the monitor's destructor: a client that still starts gives
  // up at once, and the thread stops the sibling and ends.
  platform::StopSignal stop;
  // The client; the sensor thread's alone until the destructor has joined it.
  std::unique_ptr<ILHMWrapper> owner;
  // Set once a client has connected in this run; the builders use the
  // sensor lists from then on (the last ones read, while a restart runs).
  std::atomic<bool> has_client{false};
  std::atomic<bool> lhm_initializing{false};
  // Connected, and the last request was answered.
  std::atomic<bool> lhm_ready{false};

  // The lists of the last answered request and when they were read;
  // `readings_lock`.
  AllSensorData readings;
  std::optional<platform::SteadyTime> readings_at;
  mutable std::shared_mutex readings_lock;
};

// The monitor's implementation. The processor query and its last values
// are the CpuCounters base; the record builders (GetCpuInfoFromMonitor and
// the others) read and write the members below under the locks named with
// each member.
class HardwareMonitor::Impl : public CpuCounters {
 public:
  explicit Impl(HardwareMonitorSources sources);
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Starts the connect thread unless one runs already.
  void InitializeLHMAsync();
  // The sensor thread's start: creates the client and initialises it; true
  // when it connected. `no_service`, when given, is set when the factory
  // made no client: there is no sensor service to try again.
  static bool InitializeLHM(SensorClientState& state, const std::function<std::unique_ptr<ILHMWrapper>()>& make_client,
                            bool* no_service = nullptr);
  // One request for readings, stored with their time when answered. False
  // when the sibling has ended or stopped answering and must be started again.
  static bool PollLHM(SensorClientState& state, int& unanswered, int& failed);
  // The one-time memory-module detection.
  void InitializeCachedMemoryInfo();

  // A copy of the last readings, taken under the shared side of their lock.
  AllSensorData GetSensorDataCopy() const;
  // True once a sensor-service client exists; the builders use the sensor
  // lists only then.
  bool HasSensorClient() const;

  // Starts a telemetry cycle on the calling thread: a new set of shared
  // kernel files. The sensor lists are the sensor thread's last readings.
  void StartSensorCycle();
  LHMStatus GetLHMStatus() const;

  // The kernel files of the current cycle for a record built on the thread
  // that started it (each file read once for all of that cycle's records);
  // null on any other thread, whose records read the files afresh.
  std::shared_ptr<platform::proc_text::CollectionFiles> CycleFiles() const;

  const std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<SensorClientState> lhm_state;
  // The sensor thread "lhm-connect": connects, then asks for readings and
  // starts a sibling that ended or hangs again; joined by the destructor.
  platform::RuntimeThread lhm_thread;
  std::unique_ptr<ProcessMonitor> process_monitor;    // null when it could not be set up
  std::unique_ptr<PDHMonitor> pdh_monitor;            // null when it could not be initialised
  std::unique_ptr<NetworkMonitor> network_monitor;    // null when it could not be set up
  // Highest graphics loads since start; `sample_mutex`.
  double gpu_bus_load_max = 0.0;
  double gpu_video_load_max = 0.0;
  // Written once during construction, read-only afterwards.
  CachedMemorySummary cached_memory;
  std::int32_t installed_memory_mb = 0;
  bool memory_info_cached = false;
  // Set by the motherboard builder when it finds vendor (DCIM) sensors.
  std::atomic<bool> dcm_sensors{false};

  // The counter sampling and the builders' last values and peaks.
  std::mutex sample_mutex;

  // Sources the builders read (set up once, read-only).
  std::shared_ptr<const platform::Wmi> wmi;
  std::shared_ptr<const platform::MachineFacts> machine_facts;
  CpuIdentitySources cpu_identity;

  // A processor record holding only what the identity sources say (brand,
  // caches, socket, process, die, signature, power features): none of it
  // changes while the machine runs, and asking CPUID for it on every record
  // costs a trap into the hypervisor per leaf on a virtual machine. Learnt
  // at the first call.
  const CpuInfo& CpuIdentityRecord();
  // The motherboard builder with the board identity it learns once.
  std::unique_ptr<MotherboardMonitor> motherboard;

 private:
  // Waits for the connect thread, then stops a client that exists.
  void StopSensorClient();

  std::once_flag cpu_identity_once_;
  CpuInfo cpu_identity_record_;  // written once under `cpu_identity_once_`

  // The files of the last cycle and the thread that started it.
  mutable std::mutex cycle_mutex_;
  std::thread::id cycle_thread_;                                  // under `cycle_mutex_`
  std::shared_ptr<platform::proc_text::CollectionFiles> cycle_files_;  // under `cycle_mutex_`

  std::function<std::unique_ptr<ILHMWrapper>()> make_sensor_client_;
  std::shared_ptr<platform::PerformanceCounters> counters_source_;
};

// Fills every empty member of `sources` with this machine's source.
HardwareMonitorSources ResolveMachineSources(HardwareMonitorSources sources);

}  // namespace brenmoor::hardware
