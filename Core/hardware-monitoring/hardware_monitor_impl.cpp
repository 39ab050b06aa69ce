#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "Core/hardware-monitoring/cpu/cpu_info_builder.h"
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/counters/proc_counters.h"

namespace brenmoor::hardware {
namespace {

// Numbers the sensor fetches of the whole process in the log.
std::atomic<std::uint32_t> lhm_call_count{0};

std::string Stamped(const std::string& text) { return "[" + GetCurrentTimestamp() + "] " + text; }

void ConnectThread(const std::shared_ptr<SensorClientState>& state,
                   const std::function<std::unique_ptr<ILHMWrapper>()>& make_client) {
  // Nothing may leave a thread body: a failure here is a sensor service that
  // did not connect.
  try {
    HardwareMonitor::Impl::InitializeLHM(state, make_client);
  } catch (...) {
  }
  try {
    if (state->lhm.load() != nullptr) {
      state->lhm_ready.exchange(true);
      BRENMOOR_LOG(Sensors, Debug, "[LHM] LHM initialization completed; sensors now available");
    } else {
      BRENMOOR_LOG(Sensors, Debug, Stamped("[LHM] LHM initialization failed - running with PDH only"));
    }
  } catch (...) {
  }
  state->lhm_initializing.exchange(false);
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
  // The client's Shutdown must not run while its Initialize still runs on
  // the connect thread, and the thread must not outlive what it uses: wait
  // for it; the stop request cuts the sensor service's start-up short.
  lhm_state->stop.Request();
  lhm_thread.Join();
  ILHMWrapper* client = lhm_state->lhm.exchange(nullptr);
  if (client != nullptr) {
    try {
      client->Shutdown();
    } catch (...) {
    }
  }
  lhm_state->owner.reset();
}

void HardwareMonitor::Impl::InitializeLHMAsync() {
  // The connect runs once per monitor.
  if (lhm_thread.Joinable()) return;
  if (lhm_state->lhm_initializing.exchange(true)) return;
  BRENMOOR_LOG(Sensors, Debug, "[LHM] Starting asynchronous LHM initialization...");
  try {
    lhm_thread = runtime->StartThread(
        "lhm-connect", [state = lhm_state, make_client = make_sensor_client_] { ConnectThread(state, make_client); });
  } catch (...) {
    lhm_state->lhm_initializing.exchange(false);
    throw;
  }
}

void HardwareMonitor::Impl::InitializeLHM(const std::shared_ptr<SensorClientState>& state,
                                          const std::function<std::unique_ptr<ILHMWrapper>()>& make_client) {
  state->lhm.exchange(nullptr);
  state->owner.reset();
  std::unique_ptr<ILHMWrapper> client;
  try {
    client = make_client();
  } catch (...) {
    return;
  }
  if (!client) return;
  ILHMWrapper* raw = client.get();
  state->owner = std::move(client);
  state->lhm.exchange(raw);

  bool initialized = false;
  try {
    initialized = raw->Initialize();
  } catch (...) {
    initialized = false;
  }
  if (initialized) {
    state->lhm_ready.exchange(true);
    state->lhm_initializing.exchange(false);
    UpdateLHMData(*state);
  } else {
    // Not yet ready, so no other thread has called the client.
    state->lhm.exchange(nullptr);
    state->owner.reset();
  }
}

void HardwareMonitor::Impl::UpdateLHMData(SensorClientState& state) {
  ILHMWrapper* client = state.lhm.load();
  if (!state.lhm_ready.load() || client == nullptr) return;
  const auto now = state.runtime->SteadyNow();
  if (now - state.last_lhm_update < std::chrono::milliseconds(500)) return;
  try {
    std::lock_guard cycle(state.sensor_cycle_mutex);
    client->Update();
    state.last_lhm_update = now;
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Warn,
                 std::string("[LHM] Exception during UpdateLHMData: ") + e.what() + "; disabling LHM temporarily");
    state.lhm_ready.exchange(false);
  } catch (...) {
    BRENMOOR_LOG(Sensors, Warn, "[LHM] Unknown exception during UpdateLHMData; disabling LHM temporarily");
    state.lhm_ready.exchange(false);
  }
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
  std::shared_lock lock(sensor_cache_lock);
  return sensor_cache;
}

bool HardwareMonitor::Impl::HasSensorClient() const { return lhm_state->lhm.load() != nullptr; }

void HardwareMonitor::Impl::StartSensorCycle() {
  {
    std::lock_guard lock(cycle_mutex_);
    cycle_thread_ = std::this_thread::get_id();
    cycle_files_ = std::make_shared<platform::proc_text::CollectionFiles>();
  }
  ILHMWrapper* client = lhm_state->lhm.load();
  if (!lhm_state->lhm_ready.load() || client == nullptr) return;
  try {
    const std::uint32_t call = ++lhm_call_count;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime->SteadyNow().time_since_epoch()).count() %
        10000;
    BRENMOOR_LOG(Sensors, Debug,
                 "[LHM CALL #" + std::to_string(call) + "] Calling LibreHardwareMonitor::GetAllSensors() at " +
                     std::to_string(ms) + "ms");
    std::lock_guard cycle(lhm_state->sensor_cycle_mutex);
    client->Update();
    AllSensorData fresh = client->GetAllSensors();
    {
      std::unique_lock cache(sensor_cache_lock);
      sensor_cache.cpu_sensors = std::move(fresh.cpu_sensors);
      sensor_cache.gpu_sensors = std::move(fresh.gpu_sensors);
      sensor_cache.memory_sensors = std::move(fresh.memory_sensors);
      sensor_cache.storage_sensors = std::move(fresh.storage_sensors);
      sensor_cache.motherboard_sensors = std::move(fresh.motherboard_sensors);
      sensor_cache.battery_sensors = std::move(fresh.battery_sensors);
    }
    BRENMOOR_LOG(Sensors, Debug, "[SENSOR CYCLE] Fetched fresh data ONCE for distribution");
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Warn,
                 std::string("[LHM] Exception during StartSensorCycle: ") + e.what() + "; disabling LHM temporarily");
    lhm_state->lhm_ready.exchange(false);
  } catch (...) {
    BRENMOOR_LOG(Sensors, Warn, "[LHM] Unknown exception during StartSensorCycle; disabling LHM temporarily");
    lhm_state->lhm_ready.exchange(false);
  }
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
  if (status.ready) {
    status.message = "LibreHardwareMonitor ready";
  } else if (status.initializing) {
    status.message = "LibreHardwareMonitor initializing...";
  } else {
    status.message = "LibreHardwareMonitor not available (PDH fallback active)";
  }
  return status;
}

}  // namespace brenmoor::hardware
