#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "Core/hardware-monitoring/cpu/cpu_info_builder.h"
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/logging/stop_waits.h"
#include "Platform/counters/proc_counters.h"

namespace brenmoor::hardware {
namespace {

// Numbers the sensor fetches of the whole process in the log.
std::atomic<std::uint32_t> lhm_call_count{0};

std::string Stamped(const std::string& text) { return "[" + GetCurrentTimestamp() + "] " + text; }

std::string Seconds(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 500) / 1000) + " s";
}

// Stops the client and lets it go; nothing may escape into the thread.
void DropClient(SensorClientState& state) {
  state.lhm_ready.store(false);
  if (!state.owner) return;
  try {
    state.owner->Shutdown();
  } catch (...) {
  }
  state.owner.reset();
}

// The sensor thread: connects, then asks for readings once per interval.
// A sibling that ended, hangs or whose pipe stays broken is stopped (and so
// reaped), logged and started again after a pause that doubles while the
// restarts lead to no answer. A stop request ends every wait at once; the
// longest the thread can then still take is one request's bound and the
// client's shut-down.
void SensorThread(const std::shared_ptr<SensorClientState>& state,
                  const std::function<std::unique_ptr<ILHMWrapper>()>& make_client) {
  SensorClientState& s = *state;
  // A sensor service that is not there at first (it ended at once, or its
  // program was not yet in place) is tried again as one that dies later
  // is, with pauses that double, for as long as the service waits for it.
  const platform::SteadyTime first_window_end = s.runtime->SteadyNow() + s.timing.first_connect_window;
  std::chrono::milliseconds first_back_off = s.timing.first_back_off;
  bool connected = false;
  bool no_service = false;
  for (;;) {
    try {
      connected = HardwareMonitor::Impl::InitializeLHM(s, make_client, &no_service);
    } catch (...) {
    }
    if (connected || no_service || s.runtime->SteadyNow() + first_back_off >= first_window_end) break;
    DropClient(s);
    BRENMOOR_LOG(Sensors, Warn, "[LHM] Starting the sensor service again in " + Seconds(first_back_off));
    if (!s.runtime->WaitFor(first_back_off, s.stop)) break;
    first_back_off = std::min(first_back_off * 2, s.timing.longest_first_back_off);
  }
  if (connected) {
    BRENMOOR_LOG(Sensors, Debug, "[LHM] LHM initialization completed; sensors now available");
  } else {
    BRENMOOR_LOG(Sensors, Debug, Stamped("[LHM] LHM initialization failed - running with PDH only"));
  }
  s.lhm_initializing.store(false);
  if (!connected) {
    DropClient(s);
    return;
  }

  std::chrono::milliseconds back_off = s.timing.first_back_off;
  // The pause falls back to the first only after a sibling has served a
  // while, so that one that dies right after each start is not started
  // every second.
  platform::SteadyTime last_restart = s.runtime->SteadyNow();
  int unanswered = 0;
  int failed = 0;
  while (s.runtime->WaitFor(s.timing.interval, s.stop)) {
    bool healthy = false;
    try {
      healthy = HardwareMonitor::Impl::PollLHM(s, unanswered, failed);
    } catch (...) {
      healthy = ++failed < s.timing.failed_limit;
    }
    if (healthy) {
      if (unanswered == 0 && failed == 0 && s.runtime->SteadyNow() - last_restart >= s.timing.longest_back_off) {
        back_off = s.timing.first_back_off;
      }
      continue;
    }

    // Reaps a sibling that has ended, kills and reaps one that has not,
    // then starts a new one after the pause.
    bool restarted = false;
    while (!restarted) {
      DropClient(s);
      BRENMOOR_LOG(Sensors, Warn, "[LHM] Starting the sensor service again in " + Seconds(back_off));
      if (!s.runtime->WaitFor(back_off, s.stop)) break;
      back_off = std::min(back_off * 2, s.timing.longest_back_off);
      try {
        restarted = HardwareMonitor::Impl::InitializeLHM(s, make_client);
      } catch (...) {
      }
    }
    if (!restarted) break;
    last_restart = s.runtime->SteadyNow();
    BRENMOOR_LOG(Sensors, Info, "[LHM] Sensor service started again");
    unanswered = 0;
    failed = 0;
  }
  DropClient(s);
}

}  // namespace

HardwareMonitorSources ResolveMachineSources(HardwareMonitorSources sources) {
  if (!sources.runtime) sources.runtime = platform::SystemRuntime();
  if (!sources.counters) {
    sources.counters = sources.runtime == platform::SystemRuntime()
                           ? platform::MachineCounters()
                           : std::make_shared<platform::ProcCounters>(
                                 platform::ProcCounters::Options{.runtime = sources.runtime});
  }
  if (!sources.wmi) sources.wmi = platform::MakeLinuxWmi();
  if (!sources.make_process_monitor) sources.make_process_monitor = [] { return std::make_unique<ProcessMonitor>(); };
  if (!sources.make_network_monitor) sources.make_network_monitor = [] { return std::make_unique<NetworkMonitor>(); };
  if (!sources.machine_facts) sources.machine_facts = platform::MakeMachineFacts(sources.wmi);
  const auto& machine = CpuIdentitySources::Machine();
  if (!sources.cpu_identity.cpuid) sources.cpu_identity.cpuid = machine.cpuid;
  if (!sources.cpu_identity.processor_info) sources.cpu_identity.processor_info = machine.processor_info;
  return sources;
}

HardwareMonitor::Impl::Impl(HardwareMonitorSources sources)
    : CpuCounters(sources.counters),
      runtime(sources.runtime),
      lhm_state(std::make_shared<SensorClientState>(sources.runtime)),
      wmi(sources.wmi),
      machine_facts(sources.machine_facts),
      cpu_identity(sources.cpu_identity),
      motherboard(std::make_unique<MotherboardMonitor>(sources.wmi, sources.machine_facts)),
      make_sensor_client_(sources.make_sensor_client),
      counters_source_(sources.counters) {
  if (!make_sensor_client_) {
    make_sensor_client_ = [runtime = runtime, stop = lhm_state->stop] {
      LHMServiceOptions options;
      options.runtime = runtime;
      options.stop = stop;
      return std::make_unique<LHMServiceWrapper>(std::move(options));
    };
  }
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] HardwareMonitor::Impl constructor called");
  try {
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] Calling InitializePDH...");
    InitializePDH();
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH completed");

    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] Calling InitializeLHMAsync...");
    InitializeLHMAsync();
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializeLHMAsync completed");

    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] Creating PDHMonitor...");
    pdh_monitor = std::make_unique<PDHMonitor>(counters_source_);
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] PDHMonitor created, initializing...");
    if (pdh_monitor->Initialize()) {
      BRENMOOR_LOG(Sensors, Debug, "[DEBUG] PDHMonitor initialized successfully");
    } else {
      BRENMOOR_LOG(Sensors, Error, Stamped("Failed to initialize enhanced PDH monitor"));
      pdh_monitor.reset();
    }

    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] Calling InitializeCachedMemoryInfo...");
    InitializeCachedMemoryInfo();
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializeCachedMemoryInfo completed");

    try {
      BRENMOOR_LOG(Sensors, Debug, "[DEBUG] Creating ProcessMonitor...");
      BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Creating ProcessMonitor...");
      process_monitor = sources.make_process_monitor();
      if (!process_monitor) throw std::runtime_error("no process monitor");
      BRENMOOR_LOG(Sensors, Debug, "[DEBUG] ProcessMonitor created successfully");
      BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Initializing ProcessMonitor...");
      if (process_monitor->Initialize()) {
        BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Successfully initialized process monitor");
      } else {
        BRENMOOR_LOG(Sensors, Error, "[HardwareMonitor] Failed to initialize process monitor");
        BRENMOOR_LOG(Sensors, Error, Stamped("Failed to initialize process monitor"));
        process_monitor.reset();
      }
    } catch (const std::exception& e) {
      BRENMOOR_LOG(Sensors, Error, Stamped(std::string("Exception initializing process monitor: ") + e.what()));
      process_monitor.reset();
    } catch (...) {
      BRENMOOR_LOG(Sensors, Error, Stamped("Unknown exception initializing process monitor"));
      process_monitor.reset();
    }

    try {
      BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Creating NetworkMonitor...");
      network_monitor = sources.make_network_monitor();
      if (!network_monitor) throw std::runtime_error("no network monitor");
      BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Initializing NetworkMonitor...");
      if (network_monitor->Initialize()) {
        BRENMOOR_LOG(Sensors, Info, "[HardwareMonitor] Successfully initialized network monitor");
      } else {
        BRENMOOR_LOG(Sensors, Error, "[HardwareMonitor] Failed to initialize network monitor");
        BRENMOOR_LOG(Sensors, Error, Stamped("Failed to initialize network monitor"));
        network_monitor.reset();
      }
    } catch (const std::exception& e) {
      BRENMOOR_LOG(Sensors, Error, Stamped(std::string("Exception initializing network monitor: ") + e.what()));
      network_monitor.reset();
    } catch (...) {
      BRENMOOR_LOG(Sensors, Error, Stamped("Unknown exception initializing network monitor"));
      network_monitor.reset();
    }
  } catch (const std::exception& e) {
    // What was set up so far serves; the rest stays absent.
    BRENMOOR_LOG(Sensors, Error, Stamped(std::string("Exception in HardwareMonitor::Impl constructor: ") + e.what()));
  } catch (...) {
    // The destructor will not run: a connect thread already started must not
    // outlive the half-built object.
    StopSensorClient();
    throw;
  }
}

HardwareMonitor::Impl::~Impl() {
  try {
    const Brenmoor::Logging::NamedStopWait named(*runtime, "the process monitor's shut-down");
    if (process_monitor) process_monitor->Shutdown();
  } catch (...) {
  }
  try {
    if (pdh_monitor) pdh_monitor->Close();
    ClosePDH();
  } catch (...) {
  }
  StopSensorClient();
}

void HardwareMonitor::Impl::StopSensorClient() {
  // The client must not be stopped while the sensor thread still uses it,
  // and the thread must not outlive what it uses: the stop request cuts its
  // waits (and a sibling's start-up) short, and the thread stops the client
  // itself before it ends.
  lhm_state->stop.Request();
  const Brenmoor::Logging::NamedStopWait named(*runtime, "the sensor service client (its request in progress, the sibling's end)");
  lhm_thread.Join();
  DropClient(*lhm_state);
}

void HardwareMonitor::Impl::InitializeLHMAsync() {
  // The connect runs once per monitor.
  if (lhm_thread.Joinable()) return;
  if (lhm_state->lhm_initializing.exchange(true)) return;
  BRENMOOR_LOG(Sensors, Debug, "[LHM] Starting asynchronous LHM initialization...");
  try {
    lhm_thread = runtime->StartThread(
        "lhm-connect", [state = lhm_state, make_client = make_sensor_client_] { SensorThread(state, make_client); });
  } catch (...) {
    lhm_state->lhm_initializing.exchange(false);
    throw;
  }
}

bool HardwareMonitor::Impl::InitializeLHM(SensorClientState& state,
                                          const std::function<std::unique_ptr<ILHMWrapper>()>& make_client,
                                          bool* no_service) {
  state.owner.reset();
  try {
    state.owner = make_client();
  } catch (...) {
    return false;
  }
  if (!state.owner) {
    if (no_service != nullptr) *no_service = true;
    return false;
  }

  bool initialized = false;
  try {
    initialized = state.owner->Initialize();
  } catch (...) {
    initialized = false;
  }
  if (!initialized) {
    state.owner.reset();
    return false;
  }
  state.has_client.store(true);
  // The first readings before the monitor reports itself ready, so that a
  // record built right after start-up already has them.
  int unanswered = 0;
  int failed = 0;
  if (!state.stop.Requested()) PollLHM(state, unanswered, failed);
  return true;
}

bool HardwareMonitor::Impl::PollLHM(SensorClientState& state, int& unanswered, int& failed) {
  ILHMWrapper* client = state.owner.get();
  if (client == nullptr) return false;
  std::string how;
  if (client->SiblingEnded(&how)) {
    BRENMOOR_LOG(Sensors, Warn, "[LHM] The sensor service ended unexpectedly (" + how + ")");
    state.lhm_ready.store(false);
    return false;
  }
  const std::uint32_t call = ++lhm_call_count;
  BRENMOOR_LOG(Sensors, Debug, "[LHM CALL #" + std::to_string(call) + "] Calling LibreHardwareMonitor::GetAllSensors()");
  AllSensorData fresh;
  SensorFetch outcome = SensorFetch::Failed;
  try {
    client->Update();
    fresh = client->GetAllSensors();
    outcome = client->LastFetch();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Warn, std::string("[LHM] Exception while reading the sensors: ") + e.what());
  } catch (...) {
    BRENMOOR_LOG(Sensors, Warn, "[LHM] Unknown exception while reading the sensors");
  }
  if (outcome == SensorFetch::Answered) {
    {
      std::unique_lock lock(state.readings_lock);
      state.readings = std::move(fresh);
      state.readings_at = state.runtime->SteadyNow();
    }
    if (unanswered > 0 || failed > 0) BRENMOOR_LOG(Sensors, Info, "[LHM] The sensor service answers again");
    unanswered = 0;
    failed = 0;
    state.lhm_ready.store(true);
    return true;
  }
  state.lhm_ready.store(false);
  if (outcome == SensorFetch::NoAnswer) {
    ++unanswered;
    if (unanswered < state.timing.unanswered_limit) return true;
    BRENMOOR_LOG(Sensors, Warn,
                 "[LHM] The sensor service has not answered " + std::to_string(unanswered) + " requests in a row");
    return false;
  }
  ++failed;
  if (failed < state.timing.failed_limit) return true;
  BRENMOOR_LOG(Sensors, Warn, "[LHM] Requests to the sensor service failed " + std::to_string(failed) + " times in a row");
  return false;
}

void HardwareMonitor::Impl::InitializeCachedMemoryInfo() {
  // The modules are read once: they do not change while the machine runs.
  // The detector asks this monitor's own management source, so a monitor
  // over test fixtures never sees the real machine's modules.
  try {
    WMIMemoryDetector detector(wmi);
    if (!detector.Initialize()) return;
    MemoryInfo detected;
    if (!detector.FillMemoryInfo(detected)) return;
    cached_memory.modules = detected.modules;
    cached_memory.module_count = detected.module_count;
    cached_memory.bank_count = detected.bank_count;
    cached_memory.memory_type = detected.memory_type;
    cached_memory.memory_speed = detected.memory_speed;
    cached_memory.memory_manufacturer = detected.memory_manufacturer;
    cached_memory.memory_form_factor = detected.memory_form_factor;
    installed_memory_mb = detected.total_mb;
    memory_info_cached = true;
  } catch (const std::exception& e) {
    // Without a summary the memory record keeps the system's totals.
    BRENMOOR_LOG(Sensors, Error, std::string("Memory module detection failed: ") + e.what());
  }
}

AllSensorData HardwareMonitor::Impl::GetSensorDataCopy() const {
  std::shared_lock lock(lhm_state->readings_lock);
  return lhm_state->readings;
}

bool HardwareMonitor::Impl::HasSensorClient() const { return lhm_state->has_client.load(); }

void HardwareMonitor::Impl::StartSensorCycle() {
  std::lock_guard lock(cycle_mutex_);
  cycle_thread_ = std::this_thread::get_id();
  cycle_files_ = std::make_shared<platform::proc_text::CollectionFiles>();
}

const CpuInfo& HardwareMonitor::Impl::CpuIdentityRecord() {
  std::call_once(cpu_identity_once_, [this] {
    CpuInfo info;
    if (cpu_identity.processor_info) info.name = BrandTextForRecord(cpu_identity.processor_info->ReadBrandName());
    DetectCacheInfo(info, cpu_identity);
    FillCpuIdentity(info, cpu_identity);
    DetectPowerFeatures(info, cpu_identity);
    cpu_identity_record_ = std::move(info);
  });
  return cpu_identity_record_;
}

std::shared_ptr<platform::proc_text::CollectionFiles> HardwareMonitor::Impl::CycleFiles() const {
  std::lock_guard lock(cycle_mutex_);
  if (cycle_thread_ != std::this_thread::get_id()) return nullptr;
  return cycle_files_;
}

LHMStatus HardwareMonitor::Impl::GetLHMStatus() const {
  LHMStatus status;
  status.initializing = lhm_state->lhm_initializing.load();
  status.ready = lhm_state->lhm_ready.load();
  {
    std::shared_lock lock(lhm_state->readings_lock);
    if (lhm_state->readings_at) {
      status.readings_age =
          std::chrono::duration_cast<std::chrono::milliseconds>(runtime->SteadyNow() - *lhm_state->readings_at);
    }
  }
  const bool stale = status.readings_age && *status.readings_age >= lhm_state->timing.stale_after;
  status.stale = stale;
  if (status.ready && !stale) {
    status.message = "LibreHardwareMonitor ready";
  } else if (status.initializing) {
    status.message = "LibreHardwareMonitor initializing...";
  } else if (lhm_state->has_client.load() && status.readings_age) {
    status.message = "LibreHardwareMonitor not answering; last readings " + Seconds(*status.readings_age) + " old";
  } else {
    status.message = "LibreHardwareMonitor not available (PDH fallback active)";
  }
  return status;
}

}  // namespace brenmoor::hardware
