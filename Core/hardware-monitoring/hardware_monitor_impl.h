#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// What the sensor-service connect thread touches. The thread holds its own
// reference, so nothing it writes can be freed under it; the monitor's
// destructor also waits for the thread before it stops the client.
struct SensorClientState {
  explicit SensorClientState(std::shared_ptr<platform::Runtime> clock) : runtime(std::move(clock)) {}

  // The monitor's runtime: the clock of the refresh requests.
  const std::shared_ptr<platform::Runtime> runtime;
  // Requested by the monitor's destructor: a client that still starts gives
  // up at once rather than after its connect attempts.
  platform::StopSignal stop;
  // Owner of the client. Written only by the connect thread until the
  // monitor's destructor has joined that thread.
  std::unique_ptr<ILHMWrapper> owner;
  // The same client for other threads: stored before `lhm_ready` is set, so
  // a thread that reads `lhm_ready` as set finds it here.
  std::atomic<ILHMWrapper*> lhm{nullptr};
  std::atomic<bool> lhm_initializing{false};
  std::atomic<bool> lhm_ready{false};
  // Time of the last refresh request; the connect thread's own.
  platform::SteadyTime last_lhm_update{};
  // Serialises every call on the client after its Initialize: the sensor
  // cycles of several threads and the connect thread's refresh request.
  // Taken before the monitor's `sensor_cache_lock`, never together with its
  // `sample_mutex`.
  std::mutex sensor_cycle_mutex;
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
  // The connect thread's work: creates the client and initialises it.
  static void InitializeLHM(const std::shared_ptr<SensorClientState>& state,
                            const std::function<std::unique_ptr<ILHMWrapper>()>& make_client);
  // Asks the client to refresh, at most every 500 ms.
  static void UpdateLHMData(SensorClientState& state);
  // The one-time memory-module detection.
  void InitializeCachedMemoryInfo();

  // A copy of the sensor cache, taken under the shared side of its lock.
  AllSensorData GetSensorDataCopy() const;
  // True once a sensor-service client exists; the builders use the sensor
  // lists only then.
  bool HasSensorClient() const;

  // Starts a telemetry cycle on the calling thread: a new set of shared
  // kernel files, then the sensor service's lists.
  void StartSensorCycle();
  LHMStatus GetLHMStatus() const;

  // The kernel files of the current cycle for a record built on the thread
  // that started it (each file read once for all of that cycle's records);
  // null on any other thread, whose records read the files afresh.
  std::shared_ptr<platform::proc_text::CollectionFiles> CycleFiles() const;

  const std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<SensorClientState> lhm_state;
  // The connect thread "lhm-connect"; joined by the destructor.
  platform::RuntimeThread lhm_thread;
  std::unique_ptr<ProcessMonitor> process_monitor;    // null when it could not be set up
  std::unique_ptr<PDHMonitor> pdh_monitor;            // null when it could not be initialised
  std::unique_ptr<NetworkMonitor> network_monitor;    // null when it could not be set up
  // The six lists of the last successful sensor cycle; `sensor_cache_lock`.
  AllSensorData sensor_cache;
  // Highest graphics loads since start; `sample_mutex`.
  double gpu_bus_load_max = 0.0;
  double gpu_video_load_max = 0.0;
  // Written once during construction, read-only afterwards.
  CachedMemorySummary cached_memory;
  std::int32_t installed_memory_mb = 0;
  bool memory_info_cached = false;
  // Set by the motherboard builder when it finds vendor (DCIM) sensors.
  std::atomic<bool> dcm_sensors{false};

  // Guards `sensor_cache`: the sensor cycle replaces it under the exclusive
  // side, every copy takes the shared side.
  mutable std::shared_mutex sensor_cache_lock;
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
