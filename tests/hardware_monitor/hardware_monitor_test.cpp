#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/counters/proc_counters.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "Platform/net_tables/fake_net_tables.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/machine_facts/fake_machine_facts.h"
#include "Platform/process_table/fake_process_table.h"
#include "Platform/wmi/fake_wmi.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

using namespace std::chrono_literals;

// Polls a condition that another thread makes true; the bound only keeps a
// broken build from hanging.
bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

LHMSensorData Sensor(std::string hardware, std::string type, std::string name, double value) {
  LHMSensorData sensor;
  sensor.hardware = std::move(hardware);
  sensor.type = std::move(type);
  sensor.name = std::move(name);
  sensor.value = value;
  return sensor;
}

// What the fake sensor client does and what happened to it. Shared with the
// test, since the monitor owns and deletes the client.
struct ClientScript {
  std::mutex mutex;
  std::condition_variable changed;
  bool initialize_result = true;
  bool initialize_throws = false;
  bool hold_initialize = false;  // Initialize waits until the test clears it
  bool fetch_throws = false;
  bool hold_fetch = false;  // GetAllSensors waits until the test clears it (a hung sibling)
  SensorFetch outcome = SensorFetch::Answered;
  bool ended = false;  // the sibling has died
  AllSensorData sensors;
  std::vector<std::string> events;
  int fetches = 0;
  int updates = 0;

  void Record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool Happened(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  int Fetches() {
    std::lock_guard lock(mutex);
    return fetches;
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold_initialize = false;
    hold_fetch = false;
    changed.notify_all();
  }
  template <class Change>
  void Set(Change change) {
    std::lock_guard lock(mutex);
    change(*this);
    changed.notify_all();
  }
};

class FakeSensorClient final : public ILHMWrapper {
 public:
  explicit FakeSensorClient(std::shared_ptr<ClientScript> script) : script_(std::move(script)) {}
  ~FakeSensorClient() override { script_->Record("deleted"); }

  bool Initialize() override {
    script_->Record("initialize begin");
    std::unique_lock lock(script_->mutex);
    script_->changed.wait(lock, [&] { return !script_->hold_initialize; });
    const bool result = script_->initialize_result;
    const bool throws = script_->initialize_throws;
    lock.unlock();
    script_->Record("initialize end");
    if (throws) throw std::runtime_error("cannot start");
    return result;
  }
  void Shutdown() override { script_->Record("shutdown"); }
  void Update() override {
    std::lock_guard lock(script_->mutex);
    ++script_->updates;
  }
  AllSensorData GetAllSensors() const override {
    std::unique_lock lock(script_->mutex);
    ++script_->fetches;
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return !script_->hold_fetch; });
    if (script_->fetch_throws) throw std::runtime_error("pipe broken");
    last_ = script_->outcome;
    return last_ == SensorFetch::Answered ? script_->sensors : AllSensorData{};
  }
  SensorFetch LastFetch() const override { return last_; }
  bool SiblingEnded(std::string* how) override {
    std::lock_guard lock(script_->mutex);
    if (script_->ended && how != nullptr) *how = "signal 9";
    return script_->ended;
  }
  std::vector<LHMSensorData> GetCpuSensors() const override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() const override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() const override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() const override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() const override { return {}; }

 private:
  std::shared_ptr<ClientScript> script_;
  mutable SensorFetch last_ = SensorFetch::Failed;
};

// A machine of four cores with eight threads, 16 GB, one NVIDIA driver.
class HardwareMonitorTest : public ::testing::Test {
 protected:
  HardwareMonitorTest() {
    platform::ProcessorLayout layout;
    layout.logical_processors = 8;
    layout.core_first_processors = {0, 1, 2, 3};
    counters_->set_layout(layout);
    counters_->SetValue("\\Processor(_Total)\\% Processor Time", 25.0);
    for (int core = 0; core < 4; ++core) {
      const std::string n = std::to_string(core);
      counters_->SetValue("\\Processor(" + n + ")\\% Processor Time", 10.0 * (core + 1));
      counters_->SetValue("\\Processor Information(0," + n + ")\\Processor Frequency", 3000.0 + 100 * core);
    }
    counters_->SetValue("\\Memory\\Standby Cache Core Bytes", 3000.0 * (1 << 20));
    counters_->SetValue("\\Memory\\Modified Page List Bytes", 100.0 * (1 << 20));
    counters_->SetValue("\\Memory\\Committed Bytes", 8192.0 * (1 << 20));

    platform::WmiRow os;
    os.Set("TotalVisibleMemorySize", std::uint64_t{16 * 1024 * 1024});
    os.Set("FreePhysicalMemory", std::uint64_t{8 * 1024 * 1024});
    wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_OperatingSystem", {os});

    facts_->display_drivers = {{"NVIDIA Corporation", "535.104.05"}};
    processor_info_->brand_name = "  AMD Ryzen 9 7950X 16-Core Processor\t";

    script_->sensors.cpu_sensors = {Sensor("AMD Ryzen 9 7950X", "Temperature", "CPU Package", 61.0)};
    script_->sensors.gpu_sensors = {Sensor("NVIDIA GeForce RTX 4090", "Load", "GPU Core", 40.0),
                                    Sensor("NVIDIA GeForce RTX 4090", "Load", "GPU Bus Interface", 35.0)};
    script_->sensors.memory_sensors = {Sensor("Generic Memory", "Load", "Memory", 43.2)};
  }

  HardwareMonitorSources Sources() {
    HardwareMonitorSources sources;
    sources.counters = counters_;
    sources.wmi = wmi_;
    sources.machine_facts = facts_;
    sources.cpu_identity = CpuIdentitySources{std::make_shared<platform::FakeCpuid>(), processor_info_};
    sources.make_sensor_client = [script = script_] { return std::make_unique<FakeSensorClient>(script); };
    sources.runtime = runtime_;
    sources.make_process_monitor = [] { return std::unique_ptr<ProcessMonitor>(); };
    sources.make_network_monitor = [this] {
      NetworkMonitorOptions options;
      options.runtime = runtime_;
      options.tables = net_tables_;
      options.latency_targets = {{"127.0.0.1", "Loopback"}};
      return std::make_unique<NetworkMonitor>(options);
    };
    return sources;
  }

  static bool Connected(const HardwareMonitor& monitor) { return !monitor.GetLHMStatus().initializing; }

  std::shared_ptr<platform::FakeCounters> counters_ = std::make_shared<platform::FakeCounters>();
  std::shared_ptr<platform::FakeWmi> wmi_ = std::make_shared<platform::FakeWmi>();
  std::shared_ptr<platform::FakeMachineFacts> facts_ = std::make_shared<platform::FakeMachineFacts>();
  std::shared_ptr<platform::FakeProcessorInfo> processor_info_ = std::make_shared<platform::FakeProcessorInfo>();
  std::shared_ptr<ClientScript> script_ = std::make_shared<ClientScript>();
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  std::shared_ptr<platform::FakeNetTables> net_tables_ = std::make_shared<platform::FakeNetTables>();
};

// The names of this process's threads, as the system shows them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST_F(HardwareMonitorTest, StartsItsOnlyThreadThroughTheRuntime) {
  const std::multiset<std::string> before = ThreadNames();
  script_->hold_initialize = true;
  auto monitor = std::make_unique<HardwareMonitor>(Sources());
  ASSERT_TRUE(WaitUntil([&] { return script_->Happened("initialize begin"); }));

  EXPECT_EQ(runtime_->StartedThreads(), std::vector<std::string>{"lhm-connect"});
  EXPECT_EQ(runtime_->RunningThreads(), 1);
  std::multiset<std::string> expected = before;
  expected.insert("lhm-connect");
  EXPECT_EQ(ThreadNames(), expected);

  script_->Release();
  monitor.reset();
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
  // The body has returned; the kernel lists the thread until it has exited.
  EXPECT_TRUE(WaitUntil([&] { return ThreadNames() == before; }));
}

TEST_F(HardwareMonitorTest, WithoutSensorServiceRecordsComeFromCountersAndSystem) {
  struct Case {
    std::string what;
    std::function<void(HardwareMonitorSources&, ClientScript&)> setup;
  };
  const Case cases[] = {
      {"no client", [](HardwareMonitorSources& s, ClientScript&) { s.make_sensor_client = [] { return std::unique_ptr<ILHMWrapper>(); }; }},
      {"client cannot be created",
       [](HardwareMonitorSources& s, ClientScript&) {
         s.make_sensor_client = []() -> std::unique_ptr<ILHMWrapper> { throw std::runtime_error("no program"); };
       }},
      {"service does not start", [](HardwareMonitorSources&, ClientScript& c) { c.initialize_result = false; }},
      {"start throws", [](HardwareMonitorSources&, ClientScript& c) { c.initialize_throws = true; }},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ClientScript>();
    script_ = script;
    HardwareMonitorSources sources = Sources();
    c.setup(sources, *script);
    HardwareMonitor monitor(std::move(sources));
    // A service that did not start is tried again for the grace period
    // (the try at 23 s is the last); a missing client is not.
    for (int step = 0; step < 2000 && !Connected(monitor); ++step) {
      if (runtime_->BlockedWaits() > 0) {
        runtime_->Advance(4s);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); })) << c.what;

    LHMStatus status = monitor.GetLHMStatus();
    EXPECT_FALSE(status.ready) << c.what;
    EXPECT_EQ(status.message, "LibreHardwareMonitor not available (PDH fallback active)") << c.what;
    monitor.StartSensorCycle();
    EXPECT_EQ(script->fetches, 0) << c.what;

    CpuInfo cpu = monitor.GetCpuInfo();
    EXPECT_EQ(cpu.name, "AMD Ryzen 9 7950X 16-Core Processor") << c.what;
    EXPECT_EQ(cpu.die_size, "2x 71mm\u00b2") << c.what;  // looked up from the trimmed name
    EXPECT_EQ(cpu.threads, 8u);
    EXPECT_EQ(cpu.cores, 4);
    EXPECT_EQ(cpu.utilization_percent, 25.0);
    EXPECT_EQ(cpu.core_usages, (std::vector<double>{10, 20, 30, 40}));
    EXPECT_EQ(cpu.frequency_mhz, 3300.0);
    EXPECT_EQ(cpu.temperature_celsius, 0.0);
    EXPECT_EQ(cpu.data_source, DataSource::LHM);

    EXPECT_EQ(monitor.GetGpuInfo().name, "GPU Not Detected") << c.what;

    MemoryInfo memory = monitor.GetMemoryInfo();
    EXPECT_EQ(memory.total_mb, 16384);
    EXPECT_EQ(memory.used_mb, 8192);
    EXPECT_EQ(memory.cached_mb, 3100);
    EXPECT_EQ(memory.committed_mb, 8192);
    EXPECT_EQ(memory.data_source, DataSource::PDH);
  }
}

TEST_F(HardwareMonitorTest, OneSensorCycleFeedsEveryBuilder) {
  HardwareMonitor monitor(Sources());
  ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); }));
  LHMStatus status = monitor.GetLHMStatus();
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.message, "LibreHardwareMonitor ready");

  // The first readings are read before the monitor reports itself ready.
  EXPECT_EQ(script_->Fetches(), 1);
  monitor.StartSensorCycle();

  EXPECT_EQ(monitor.GetCpuInfo().temperature_celsius, 61.0);
  GpuInfo gpu = monitor.GetGpuInfo();
  EXPECT_EQ(gpu.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpu.driver_version, "NVIDIA 535.104.05");
  EXPECT_EQ(gpu.bus_interface_load_max_percent, 35.0);
  EXPECT_EQ(monitor.GetMemoryInfo().utilization_percent, 43.2);

  // The peak outlives a lower reading, read a second later.
  script_->Set([](ClientScript& c) { c.sensors.gpu_sensors[1].value = 10.0; });
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  runtime_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetGpuInfo().bus_interface_load_percent == 10.0; }));
  EXPECT_EQ(script_->Fetches(), 2);
  monitor.StartSensorCycle();
  gpu = monitor.GetGpuInfo();
  EXPECT_EQ(gpu.bus_interface_load_percent, 10.0);
  EXPECT_EQ(gpu.bus_interface_load_max_percent, 35.0);
}

// A sensor service that dies, stops answering or whose pipe keeps failing
// is stopped (so reaped), and started again a second later; meanwhile the
// records keep the last readings and the status tells their age.
TEST_F(HardwareMonitorTest, ASensorServiceThatDiesOrHangsIsStartedAgainAndItsLastReadingsStay) {
  struct Case {
    std::string what;
    std::function<void(ClientScript&)> fault;
    int requests_before_restart;  // requests that go unanswered before the restart
  };
  const Case cases[] = {
      {"killed", [](ClientScript& c) { c.ended = true; }, 0},
      {"no reply", [](ClientScript& c) { c.outcome = SensorFetch::NoAnswer; }, 2},
      {"pipe broken", [](ClientScript& c) { c.outcome = SensorFetch::Failed; }, 3},
      {"client throws", [](ClientScript& c) { c.fetch_throws = true; }, 3},
  };
  const AllSensorData readings = script_->sensors;
  for (const auto& c : cases) {
    auto script = std::make_shared<ClientScript>();
    script->sensors = readings;
    script_ = script;
    runtime_ = std::make_shared<platform::FakeRuntime>();
    HardwareMonitor monitor(Sources());
    ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); })) << c.what;
    EXPECT_EQ(monitor.GetCpuInfo().temperature_celsius, 61.0) << c.what;
    script->Set(c.fault);
    script->Set([](ClientScript& s) { s.sensors.cpu_sensors[0].value = 70.0; });

    // One request a second; with "killed" the first look finds the end.
    for (int request = 1; request <= std::max(1, c.requests_before_restart); ++request) {
      ASSERT_TRUE(runtime_->AwaitBlockedWaits(1)) << c.what;
      runtime_->Advance(1s);
      if (c.requests_before_restart > 0) {
        ASSERT_TRUE(WaitUntil([&] { return script->Fetches() == 1 + request; })) << c.what;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return script->Happened("shutdown"); })) << c.what;
    ASSERT_TRUE(WaitUntil([&] { return script->Happened("deleted"); })) << c.what;
    EXPECT_EQ(script->Count("initialize begin"), 1) << c.what;
    EXPECT_EQ(monitor.GetCpuInfo().temperature_celsius, 61.0) << c.what;
    LHMStatus status = monitor.GetLHMStatus();
    EXPECT_FALSE(status.ready) << c.what;
    EXPECT_FALSE(status.initializing) << c.what;
    const auto age = std::chrono::seconds(std::max(1, c.requests_before_restart));
    EXPECT_EQ(status.readings_age, std::chrono::milliseconds(age)) << c.what;
    // Younger than five seconds: not yet shown as old.
    EXPECT_FALSE(status.stale) << c.what;

    // The new sibling answers: after the one second pause it is started,
    // and its readings replace the old ones.
    script->Set([](ClientScript& s) {
      s.ended = false;
      s.outcome = SensorFetch::Answered;
      s.fetch_throws = false;
    });
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1)) << c.what;
    runtime_->Advance(999ms);
    EXPECT_EQ(script->Count("initialize begin"), 1) << c.what;
    runtime_->Advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return script->Count("initialize end") == 2; })) << c.what;
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetCpuInfo().temperature_celsius == 70.0; })) << c.what;
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; })) << c.what;
    EXPECT_EQ(monitor.GetLHMStatus().message, "LibreHardwareMonitor ready") << c.what;
  }
}

// Readings that have not been renewed for five seconds are shown with
// their age, and a sibling that keeps failing to come back is tried again
// after pauses that double.
TEST_F(HardwareMonitorTest, RestartsBackOffWhileTheServiceDoesNotComeBack) {
  HardwareMonitor monitor(Sources());
  ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); }));
  script_->Set([](ClientScript& c) {
    c.ended = true;
    c.initialize_result = false;
  });
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  runtime_->Advance(1s);  // the end is seen; the first pause begins
  ASSERT_TRUE(WaitUntil([&] { return script_->Happened("shutdown"); }));
  for (const auto pause : {1s, 2s, 4s}) {
    const int starts = script_->Count("initialize end");
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
    runtime_->Advance(pause - 1ms);
    EXPECT_EQ(script_->Count("initialize end"), starts) << pause.count();
    runtime_->Advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return script_->Count("initialize end") == starts + 1; })) << pause.count();
  }
  // Seven seconds of pauses and one of the request: readings 8 s old.
  const LHMStatus status = monitor.GetLHMStatus();
  EXPECT_EQ(status.message, "LibreHardwareMonitor not answering; last readings 8 s old");
  EXPECT_TRUE(status.stale);
  EXPECT_EQ(monitor.GetCpuInfo().temperature_celsius, 61.0);
}

// A sensor service that cannot be reached at first (a busy machine, a cold
// disk at boot) is tried again as one that dies later is: after 1, 2 and
// then every 4 s, up to the service's grace period of 25 s. One that comes
// 10 s or 20 s late is joined; one that never comes is given up after the
// try at 23 s, since the next would fall after the grace period.
TEST_F(HardwareMonitorTest, ASensorServiceThatComesLateIsJoinedWithinTheGracePeriod) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> comes_at;
    int tries;                    // Initialize calls in all
    std::chrono::seconds joined;  // the time of the last try
  };
  const Case cases[] = {
      {"10 s late", 10s, 5, 11s},
      {"20 s late", 20s, 8, 23s},
      {"never", std::nullopt, 8, 23s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ClientScript>();
    script->initialize_result = false;
    script->sensors = script_->sensors;
    script_ = script;
    runtime_ = std::make_shared<platform::FakeRuntime>();
    HardwareMonitor monitor(Sources());
    ASSERT_TRUE(WaitUntil([&] { return script->Count("initialize end") == 1; }));
    std::chrono::seconds now{0};
    for (int tries = 1; tries < c.tries; ++tries) {
      EXPECT_EQ(monitor.GetLHMStatus().message, "LibreHardwareMonitor initializing...");
      ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
      const std::chrono::seconds pause = tries == 1 ? 1s : tries == 2 ? 2s : 4s;
      runtime_->Advance(pause - 1ms);
      EXPECT_EQ(script->Count("initialize end"), tries);
      if (c.comes_at && now + pause >= *c.comes_at) script->Set([](ClientScript& s) { s.initialize_result = true; });
      runtime_->Advance(1ms);
      now += pause;
      ASSERT_TRUE(WaitUntil([&] { return script->Count("initialize end") == tries + 1; }));
    }
    EXPECT_EQ(now, c.joined);
    if (c.comes_at) {
      ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }));
      EXPECT_EQ(monitor.GetCpuInfo().temperature_celsius, 61.0);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !monitor.GetLHMStatus().initializing; }));
      EXPECT_EQ(monitor.GetLHMStatus().message, "LibreHardwareMonitor not available (PDH fallback active)");
      ASSERT_TRUE(WaitUntil([&] { return script->Count("deleted") == c.tries; }));
      // Given up: no further try, whatever the clock does.
      runtime_->Advance(60s);
      EXPECT_EQ(script->Count("initialize begin"), c.tries);
    }
  }
}

// A sibling that takes a request and never answers holds only the sensor
// thread: the collector's cycle, the records and the status answer at once
// from the last readings, and the monitor still stops.
TEST_F(HardwareMonitorTest, AHungSensorServiceStallsNoRecordNorStatus) {
  auto monitor = std::make_unique<HardwareMonitor>(Sources());
  ASSERT_TRUE(WaitUntil([&] { return Connected(*monitor); }));
  script_->Set([](ClientScript& c) { c.hold_fetch = true; });
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  runtime_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return script_->Fetches() == 2; }));

  // Each of these would wait for the hung request if it went to the pipe.
  std::atomic<bool> answered{false};
  double temperature = 0.0;
  std::string gpu;
  std::thread request([&] {
    monitor->StartSensorCycle();
    temperature = monitor->GetCpuInfo().temperature_celsius;
    gpu = monitor->GetGpuInfo().name;
    monitor->GetMotherboardInfo();
    monitor->GetLHMStatus();
    answered = true;
  });
  const bool in_time = WaitUntil([&] { return answered.load(); });
  script_->Release();
  request.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(temperature, 61.0);
  EXPECT_EQ(gpu, "NVIDIA GeForce RTX 4090");
  monitor.reset();
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
}

// The connect may take seconds (the service is started and its pipe
// polled); the monitor may be destroyed meanwhile. The client must not be
// stopped while it starts, and the connect must not outlive the monitor.
TEST_F(HardwareMonitorTest, DestroyingWhileConnectingWaitsForTheConnect) {
  for (bool started : {true, false}) {
    auto script = std::make_shared<ClientScript>();
    script->hold_initialize = true;
    script->initialize_result = started;
    script_ = script;
    auto monitor = std::make_unique<HardwareMonitor>(Sources());
    ASSERT_TRUE(WaitUntil([&] { return script->Happened("initialize begin"); }));
    EXPECT_EQ(monitor->GetLHMStatus().message, "LibreHardwareMonitor initializing...");
    monitor->StartSensorCycle();  // nothing to fetch from yet

    std::thread destroyer([&] { monitor.reset(); });
    script->Release();
    destroyer.join();

    std::vector<std::string> expected = {"initialize begin", "initialize end"};
    if (started) expected.push_back("shutdown");
    expected.push_back("deleted");
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->events, expected) << (started ? "started" : "failed to start");
  }
}

TEST_F(HardwareMonitorTest, CountersThatCannotOpenLeaveTheRestWorking) {
  counters_->set_open_fails(true);
  HardwareMonitor monitor(Sources());
  EXPECT_FALSE(monitor.IsInitialized());
  ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); }));
  monitor.StartSensorCycle();

  CpuInfo cpu = monitor.GetCpuInfo();
  EXPECT_TRUE(cpu.core_usages.empty());
  EXPECT_TRUE(cpu.core_frequencies.empty());
  EXPECT_EQ(cpu.utilization_percent, 0.0);
  EXPECT_EQ(cpu.cores, 4);
  EXPECT_EQ(cpu.temperature_celsius, 61.0);

  MemoryInfo memory = monitor.GetMemoryInfo();
  EXPECT_EQ(memory.total_mb, 16384);
  EXPECT_EQ(memory.cached_mb, 0);
}

// Without a process monitor, and with no adapter and no disk inventory, the
// queries answer empty; the process refresh says it cannot run.
TEST_F(HardwareMonitorTest, ProcessAndNetworkQueriesAnswerEmpty) {
  HardwareMonitor monitor(Sources());
  EXPECT_THROW(monitor.UpdateProcesses(), std::runtime_error);
  for (int kind : {0, 1, 2, 7}) EXPECT_TRUE(monitor.GetTopProcesses(kind, 10).empty());
  EXPECT_TRUE(monitor.GetTopDiskProcesses(10).empty());
  EXPECT_TRUE(monitor.GetTopNetworkProcesses(10).empty());
  EXPECT_TRUE(monitor.GetNetworkAdapters().empty());
  EXPECT_EQ(monitor.GetMotherboardInfo().model, "Unknown");
  EXPECT_FALSE(monitor.HasDcmSensors());
}

// The fake table, whose process list can be held until released, to stand
// for the long scan of a machine with thousands of processes.
class HeldProcessTable final : public platform::ProcessTable {
 public:
  platform::FakeProcessTable table;

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  int listings() const { return listings_.load(); }
  int listings_held() const { return listings_held_.load(); }

  // Waits while held, or after 30 s of real time at the latest, so that a
  // broken monitor fails the test instead of hanging it.
  std::optional<std::vector<platform::ProcessListing>> SnapshotProcesses() override {
    ++listings_;
    {
      std::unique_lock lock(mutex_);
      ++listings_held_;
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
      --listings_held_;
    }
    return table.SnapshotProcesses();
  }
  std::optional<platform::ProcessListing> DescribeProcess(std::uint32_t pid) override {
    return table.DescribeProcess(pid);
  }
  std::optional<std::string> ReadImagePath(const platform::ProcessIdentity& process) override {
    return table.ReadImagePath(process);
  }
  std::optional<platform::ProcessCpuTimes> ReadCpuTimes(const platform::ProcessIdentity& process) override {
    return table.ReadCpuTimes(process);
  }
  std::optional<platform::ProcessMemoryCounters> ReadMemoryCounters(
      const platform::ProcessIdentity& process) override {
    return table.ReadMemoryCounters(process);
  }
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const platform::ProcessIdentity& process) override {
    return table.ReadPrivateWorkingSet(process);
  }
  std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) override { return table.CountOpenHandles(pid); }
  std::uint32_t CurrentProcessId() const override { return table.CurrentProcessId(); }
  std::uint32_t LogicalProcessorCount() override { return table.LogicalProcessorCount(); }
  std::optional<std::uint64_t> BootClockTicks() override { return table.BootClockTicks(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::atomic<int> listings_{0};
  std::atomic<int> listings_held_{0};
};

bool Lists(const std::vector<ProcessInfo>& view, std::uint32_t pid) {
  return std::any_of(view.begin(), view.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
}

// A process refresh asked while another is under way returns at once,
// scanning nothing, and the views stay those of the last finished scan.
TEST_F(HardwareMonitorTest, ProcessRefreshDoesNotQueueBehindAScanUnderWay) {
  auto processes = std::make_shared<HeldProcessTable>();
  processes->table.Add(4242, "editor");
  HardwareMonitorSources sources = Sources();
  sources.make_process_monitor = [runtime = runtime_, processes] {
    ProcessMonitor::Options options;
    options.runtime = runtime;
    options.processes = processes;
    options.make_pdh_monitor = [] { return std::unique_ptr<PDHMonitor>(); };
    options.make_gpu_monitor = [] { return std::unique_ptr<D3DKMTGpuMonitor>(); };
    options.make_network_monitor = [] { return std::unique_ptr<ProcessNetworkSource>(); };
    options.checks = ExecutableCheckSources{};
    return std::make_unique<ProcessMonitor>(options);
  };
  HardwareMonitor monitor(std::move(sources));
  monitor.UpdateProcesses();
  ASSERT_TRUE(Lists(monitor.GetTopProcesses(0, 100), 4242));

  processes->table.Add(5151, "compiler");
  runtime_->Advance(2s);  // the process list is due again
  processes->Hold();
  const int before = processes->listings();
  std::thread first([&] { monitor.UpdateProcesses(); });
  struct Ending {
    HeldProcessTable& processes;
    std::thread& first;
    ~Ending() {
      processes.Release();
      first.join();
    }
  } ending{*processes, first};
  ASSERT_TRUE(WaitUntil([&] { return processes->listings_held() == 1; }));

  monitor.UpdateProcesses();
  EXPECT_EQ(processes->listings_held(), 1);  // returned while the first scan still runs
  EXPECT_EQ(processes->listings(), before + 1);
  const auto view = monitor.GetTopProcesses(0, 100);
  EXPECT_TRUE(Lists(view, 4242));
  EXPECT_FALSE(Lists(view, 5151));

  processes->Release();
  ASSERT_TRUE(WaitUntil([&] { return Lists(monitor.GetTopProcesses(0, 100), 5151); }));
}

// Counts the questions put to a processor's CPUID.
class CountingCpuid final : public platform::CpuidSource {
 public:
  platform::CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
    ++queries;
    return processor.Query(leaf, subleaf);
  }
  platform::FakeCpuid processor;
  mutable std::atomic<int> queries{0};
};

// The monitor over a machine tree (eight threads on four cores, no cpufreq
// driver, so that the clocks come from cpuinfo), as the telemetry collector
// drives it: one sensor cycle a second, then the processor and memory
// records, and now and then a second processor record in the same cycle.
TEST_F(HardwareMonitorTest, ASensorCycleReadsEachKernelFileOnceAndStaticFactsOnlyAtStart) {
  namespace fs = std::filesystem;
  brenmoor::testing::TempFolder tree;
  fs::copy(brenmoor::testing::TestDataFolder() / "counters" / "smt8", tree.path(), fs::copy_options::recursive);
  for (int cpu = 0; cpu < 8; ++cpu) fs::remove_all(tree.path() / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "cpufreq");
  const fs::path kernel = tree.path() / "proc/sys/kernel";
  brenmoor::testing::WriteFile(tree.path() / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  brenmoor::testing::WriteFile(kernel / "osrelease", "6.1.0-18-amd64\n");
  brenmoor::testing::WriteFile(kernel / "hostname", "bench\n");
  brenmoor::testing::WriteFile(kernel / "arch", "x86_64\n");

  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  auto cpuid = std::make_shared<CountingCpuid>();
  cpuid->processor.SetVendor("AuthenticAMD", 6);
  HardwareMonitorSources sources = Sources();
  sources.runtime = runtime;
  sources.counters = std::make_shared<platform::ProcCounters>(platform::ProcCounters::Options{
      .proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys", .runtime = runtime});
  sources.wmi = platform::MakeLinuxWmi({tree.path() / "proc", tree.path() / "sys", tree.path() / "etc", {}}, runtime);
  sources.cpu_identity = CpuIdentitySources{cpuid, processor_info_};
  sources.make_sensor_client = [] { return std::unique_ptr<ILHMWrapper>(); };
  sources.make_network_monitor = [] { return std::unique_ptr<NetworkMonitor>(); };
  brenmoor::testing::ReadCounter reads;
  HardwareMonitor monitor(std::move(sources));
  ASSERT_TRUE(WaitUntil([&] { return Connected(monitor); }));
  std::map<std::string, int> at_start;
  for (const char* file : {"stat", "meminfo", "cpuinfo", "vmstat"}) at_start[file] = reads.Count(tree.path() / "proc" / file);
  const int topology_at_start = reads.CountEndingWith("/topology/core_id");
  EXPECT_GT(topology_at_start, 0);

  constexpr int kCycles = 10;
  CpuInfo cpu;
  MemoryInfo memory;
  int cpuid_after_first_record = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    runtime->Advance(std::chrono::seconds(1));
    monitor.StartSensorCycle();
    cpu = monitor.GetCpuInfo();
    if (cycle == 0) cpuid_after_first_record = cpuid->queries.load();
    memory = monitor.GetMemoryInfo();
    if (cycle % 3 == 0) {
      EXPECT_EQ(monitor.GetCpuInfo().utilization_percent, cpu.utilization_percent);
    }
  }
  for (const char* file : {"stat", "meminfo", "vmstat"}) {
    EXPECT_EQ(reads.Count(tree.path() / "proc" / file) - at_start[file], kCycles) << file;
  }
  // Without cpufreq the clocks come from cpuinfo, read every ten seconds.
  EXPECT_EQ(reads.Count(tree.path() / "proc" / "cpuinfo") - at_start["cpuinfo"], kCycles / 10);
  // Read once, when the monitor was made.
  EXPECT_EQ(reads.CountEndingWith("/topology/core_id"), topology_at_start);
  EXPECT_EQ(reads.Count(tree.path() / "sys/devices/system/cpu/online"), 1);
  EXPECT_EQ(reads.Count(tree.path() / "etc/os-release"), 1);
  EXPECT_EQ(reads.Count(kernel / "osrelease"), 1);
  EXPECT_EQ(reads.Count(kernel / "hostname"), 1);
  EXPECT_GT(cpuid_after_first_record, 0);
  EXPECT_EQ(cpuid->queries.load(), cpuid_after_first_record);
  // The records still carry every figure.
  EXPECT_EQ(cpu.threads, 8u);
  EXPECT_EQ(cpu.cores, 4);
  EXPECT_EQ(cpu.core_frequencies, (std::vector<double>{999.0, 999.0, 999.0, 999.0}));
  EXPECT_EQ(cpu.name, "AMD Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(cpu.socket_designation, "AMD Socket");
  EXPECT_GT(memory.total_mb, 0);

  // A record asked for on another thread (a request) reads the files itself.
  std::thread([&] { monitor.GetMemoryInfo(); }).join();
  EXPECT_EQ(reads.Count(tree.path() / "proc/meminfo") - at_start["meminfo"], kCycles + 2);

  // A request that runs a collection of its own (a fresh snapshot) reads
  // each file once for all its records, with the same figures as records
  // read without one.
  runtime->Advance(std::chrono::seconds(1));
  const auto before_request = [&](const char* file) { return reads.Count(tree.path() / "proc" / file); };
  const int stat_before = before_request("stat");
  const int meminfo_before = before_request("meminfo");
  CpuInfo request_cpu;
  MemoryInfo request_memory;
  MemoryInfo unshared_memory;
  std::thread([&] {
    const platform::proc_text::CollectionScope scope(std::make_shared<platform::proc_text::CollectionFiles>());
    request_cpu = monitor.GetCpuInfo();
    request_memory = monitor.GetMemoryInfo();
  }).join();
  EXPECT_EQ(reads.Count(tree.path() / "proc/stat") - stat_before, 1);
  EXPECT_EQ(reads.Count(tree.path() / "proc/meminfo") - meminfo_before, 1);
  std::thread([&] { unshared_memory = monitor.GetMemoryInfo(); }).join();
  EXPECT_EQ(request_cpu.threads, 8u);
  EXPECT_EQ(request_memory.total_mb, unshared_memory.total_mb);
  EXPECT_EQ(request_memory.available_mb, unshared_memory.available_mb);
  EXPECT_EQ(request_memory.page_file_total_mb, unshared_memory.page_file_total_mb);
  EXPECT_EQ(request_memory.page_file_available_mb, unshared_memory.page_file_available_mb);
  EXPECT_EQ(request_memory.total_mb, memory.total_mb);
}

}  // namespace
}  // namespace brenmoor::hardware
