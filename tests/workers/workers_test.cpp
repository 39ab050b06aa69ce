/*
 * Runs the service's background worker threads against recording fakes and checks when each job
 * runs, what it passes on and what it logs. Most tests call a thread body directly on the test's
 * own thread with a VirtualRuntime, whose clock advances with each wait and which requests the
 * stop once a limit is passed. FakeNeighbours supplies the WorkerServices callbacks, notes each
 * call with its time and can throw in place of an answer. The later tests start real threads
 * through WorkerThreads and check start, stop and joining. The stop flags are shared by the whole
 * process, so they must be reset before each run, or a body would see the stop of the run before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/workers/interruptible_sleep.h"
#include "Core/service-engine/workers/worker_services.h"
#include "Core/service-engine/workers/worker_threads.h"
#include "Core/service-engine/workers/worker_timing.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/system_log/fake_system_log.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::Workers {
namespace {

using namespace std::chrono_literals;
using Database::DbResult;
using Database::DiskSmartData;
using SystemMonitoring::SoftwareChange;
using SystemMonitoring::SystemMonitorThreadSafe;
using Duration = WorkerTiming::Duration;

// A runtime whose clock moves only when a worker waits. As soon as it has
// moved past `limit` it requests the stop (so a job due at `limit` still
// runs), letting a thread body run to its end on the test's own thread with
// every run placed exactly in virtual time.
class VirtualRuntime final : public brenmoor::platform::Runtime {
 public:
  explicit VirtualRuntime(Duration limit) : limit_(limit) {}

  // Both clocks count from their epoch by the same elapsed time, so they cannot drift apart, and a
  // run is placed the same way each time the test is executed.
  brenmoor::platform::SteadyTime SteadyNow() const override { return brenmoor::platform::SteadyTime{} + elapsed_; }
  brenmoor::platform::SystemTime SystemNow() const override { return brenmoor::platform::SystemTime{} + elapsed_; }
  // Moves the clock by the whole duration at once and never blocks. The wait that passes the limit
  // still returns true, so the body has to notice the stop by testing the flag itself. With a
  // limit of 200 s and waits of 60 s, the clock reaches 240 on the fourth wait and the stop is set
  // there.
  bool WaitFor(std::chrono::nanoseconds duration, const brenmoor::platform::StopSignal& stop) override {
    if (stop.Requested()) {
      // A wait begun after the stop does not move the clock. It is counted apart, so a test can
      // tell that a body went on waiting when it should have ended.
      ++waits_after_stop_;
      return false;
    }
    ++waits_;
    elapsed_ += duration;
    if (elapsed_ > limit_) RequestStop();
    return true;
  }
  // Thread bodies are called directly when this runtime is used, so an attempt to start a thread
  // is a mistake in the test and fails loudly.
  brenmoor::platform::RuntimeThread StartThread(std::string, std::function<void()>) override {
    throw std::logic_error("the bodies run on the test's thread");
  }

  long Seconds() const { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count()); }
  int waits_after_stop() const { return waits_after_stop_; }
  int waits() const { return waits_; }

 private:
  Duration limit_;
  std::chrono::nanoseconds elapsed_{0};
  int waits_after_stop_ = 0;
  int waits_ = 0;
};

// Every neighbour of the worker threads, recording each call with the time
// it was made and failing on request.
class FakeNeighbours {
 public:
  // Without a clock of its own a fake stamps each call with 0, which suits tests that look only at
  // the order or number of calls.
  explicit FakeNeighbours(std::function<long()> now_seconds = [] { return 0L; }) : now_(std::move(now_seconds)) {}

  // The settings from here down to the failure map are read without the lock, so a test must fill
  // them in before any worker thread starts.
  std::vector<DiskSmartData> disks;
  DbResult store_result{true, "", 0, -1};  // rows -1: the number of records
  DbResult baseline_result{true, "CHE handles baselines automatically", 0, 0};
  DbResult cleanup_result{true, "", 0, 0};
  DbResult minute_result{true, "", 0, 0};
  DbResult daily_result{true, "", 0, 0};
  std::size_t changes_per_check = 0;
  bool create_no_monitor = false;
  // Call name -> what to do instead of answering (usually a throw).
  std::map<std::string, std::function<void()>> fail;

  WorkerServices Services();

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, time] : calls_) names.push_back(name);
    return names;
  }

  // Times are in the order the calls were recorded. Calls that then threw are included, because
  // recording comes before the failure.
  std::vector<long> TimesOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<long> times;
    for (const auto& [call, time] : calls_) {
      if (call == name) times.push_back(time);
    }
    return times;
  }

  std::size_t CountOf(const std::string& name) const { return TimesOf(name).size(); }

  // Waits (generously) until `ready` holds for the calls made so far.
  bool WaitFor(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is evaluated with the lock released, because conditions call CountOf, which
    // takes the same non-recursive mutex.
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex_);
      // A call recorded between the test of the condition and this wait would notify nobody, so
      // the wait is kept to 10 ms and the condition is then tried again.
      changed_.wait_for(lock, 10ms);
    }
    return true;
  }

  std::vector<int> che_arguments_of(const std::string& drive) const {
    std::lock_guard lock(mutex_);
    auto it = che_arguments_.find(drive);
    // An empty list means the drive was never handed to the engine.
    return it == che_arguments_.end() ? std::vector<int>{} : it->second;
  }
  std::vector<int> clean_arguments() const {
    std::lock_guard lock(mutex_);
    return clean_arguments_;
  }

  // Notes the call first and only then runs the failure set for it, so failed attempts show up in
  // the counts and times too. The lock is given up before that action runs: it usually throws, and
  // it may itself look at the calls.
  void Record(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(name, now_());
    }
    changed_.notify_all();
    auto it = fail.find(name);
    if (it != fail.end()) it->second();
  }

 private:
  friend class FakeMonitor;

  std::function<long()> now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, long>> calls_;
  std::map<std::string, std::vector<int>> che_arguments_;
  std::vector<int> clean_arguments_;
};

// Passes every step in the monitor's life on to the shared record, which outlives the monitor, so
// a test can check the order of calls and the destruction after the thread has ended.
class FakeMonitor final : public SoftwareChangeMonitor {
 public:
  explicit FakeMonitor(FakeNeighbours& fakes) : fakes_(fakes) {}
  // Destructors are noexcept, so an action set for "monitor_destroyed" must not throw: that would
  // end the test process.
  ~FakeMonitor() override { fakes_.Record("monitor_destroyed"); }

  void Initialize() override { fakes_.Record("initialize"); }
  void StartMonitoring() override { fakes_.Record("start"); }
  std::vector<SoftwareChange> CheckForChanges() override {
    fakes_.Record("check");
    // The changes are default-made; the thread is judged by their number alone.
    return std::vector<SoftwareChange>(fakes_.changes_per_check);
  }
  void StopMonitoring() override { fakes_.Record("stop_monitoring"); }

 private:
  FakeNeighbours& fakes_;
};

// Builds the callbacks handed to the worker threads. Each one holds a pointer to this object, so
// the fake has to outlive the threads and any copy of the services.
WorkerServices FakeNeighbours::Services() {
  WorkerServices services;
  services.collect_smart_data = [this] {
    Record("collect");
    return disks;
  };
  services.store_smart_data = [this](const std::vector<DiskSmartData>& data) {
    Record("store " + std::to_string(data.size()));
    DbResult result = store_result;
    // Replaces the -1 marker by the number of disks received, so a plain success reports as many
    // rows as it was given. A test that sets 0 or more gets its own number back.
    if (result.rows_affected < 0) result.rows_affected = static_cast<int>(data.size());
    return result;
  };
  services.process_smart_data = [this](const std::string& drive, int reallocated, int pending, int uncorrectable,
                                        int crc, int power_on_hours, int power_cycles, int temperature) {
    {
      std::lock_guard lock(mutex_);
      che_arguments_[drive] = {reallocated, pending, uncorrectable, crc, power_on_hours, power_cycles, temperature};
    }
    Record("che " + drive);
  };
  services.recalculate_baselines = [this] {
    Record("recalculate");
    return baseline_result;
  };
  services.clean_old_data = [this](int days) {
    {
      std::lock_guard lock(mutex_);
      clean_arguments_.push_back(days);
    }
    Record("clean");
    return cleanup_result;
  };
  services.aggregate_minute_data = [this] {
    Record("minute");
    return minute_result;
  };
  services.aggregate_to_daily = [this] {
    Record("daily");
    return daily_result;
  };
  services.create_software_monitor = [this](SystemMonitorThreadSafe*) -> std::unique_ptr<SoftwareChangeMonitor> {
    Record("create");
    // A null monitor stands for a factory that failed without throwing, which the software monitor
    // thread has to turn into an error of its own.
    if (create_no_monitor) return nullptr;
    return std::make_unique<FakeMonitor>(*this);
  };
  return services;
}

// Gives each field a different value, so that two swapped arguments show up in the test. A base of
// 10 yields 11 to 17 and a base of 20 yields 21 to 27, which also keeps two disks apart.
DiskSmartData Disk(const std::string& letter, int base) {
  DiskSmartData disk;
  disk.drive_letter = letter;
  disk.temperature_celsius = base + 1;
  disk.power_on_hours = base + 2;
  disk.power_cycles = base + 3;
  disk.reallocated_sectors = base + 4;
  disk.pending_sectors = base + 5;
  disk.uncorrectable_errors = base + 6;
  disk.crc_errors = base + 7;
  return disk;
}

// Returns the action instead of throwing at once, so that it can be stored in the failure map and
// run on each matching call.
std::function<void()> Throws(const char* what) {
  return [what] { throw std::runtime_error(what); };
}
std::function<void()> ThrowsUnknown() {
  // An int is not derived from std::exception, so only a catch-all handler in the thread body can
  // stop it.
  return [] { throw 42; };
}

// Lets the tables below name a thread body, as the bodies take different arguments and cannot
// share one function pointer type.
enum class Thread { Smart, Baseline, Cleanup, Aggregation, Alert, SoftwareMonitor };

// Runs one body to its end on the calling thread, with the default timing. It returns only once
// the body has seen a stop, so the runtime passed in must bring one about.
void RunBody(Thread thread, brenmoor::platform::Runtime& runtime, const WorkerServices& services) {
  // Built without a database handler, which is enough here because the fake monitor ignores the
  // object it is given.
  SystemMonitorThreadSafe software_db(nullptr);
  const WorkerTiming timing;
  switch (thread) {
    case Thread::Smart: return SmartThread(runtime, timing, services);
    case Thread::Baseline: return BaselineThread(runtime, timing, services);
    case Thread::Cleanup: return DbCleanupThread(runtime, timing, services);
    case Thread::Aggregation: return AggregationThread(runtime, timing, services);
    case Thread::Alert: return AlertThread(runtime, timing);
    case Thread::SoftwareMonitor: return SoftwareMonitorThread(runtime, timing, services, software_db);
  }
}

// Every test starts with the flags as the process loads them, a log folder of
// its own and the system log kept in memory.
class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFlags();
    Logging::SetLogRoot(log_root_.path());
    Logging::SetFileLoggingEnabled(true);
    Logging::SetConsoleMirror(false);
    Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Info));
    Logging::ResetComponentLevels();
  }
  // The flags belong to the process, not to the fixture, so a stop left set would end the threads
  // of whatever test came next.
  void TearDown() override { ResetFlags(); }

  static void ResetFlags() { ResetServiceStop(); }

  // The service_main lines below `root` as "LEVEL message".
  static std::vector<std::string> LogLinesIn(const std::filesystem::path& root) {
    // The pattern skips the first and fourth bracketed fields and keeps the level and the message.
    // A tag such as [SMART] belongs to the message, so it stays in the result. Lines of another
    // component or shape are dropped.
    static const std::regex kLine(R"(^\[[^\]]*\] \[([A-Z]+)\] \[service_main\] \[[^\]]*\] (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(brenmoor::testing::ReadFile(root / "log" / "service_main.log"));
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_match(line, match, kLine)) lines.push_back(match[1].str() + " " + match[2].str());
    }
    return lines;
  }
  std::vector<std::string> LogLines() const { return LogLinesIn(log_root_.path()); }

  // Compares whole lines, level included, and reads the log file afresh on each call, so it can be
  // polled while threads are still writing.
  bool Logged(const std::string& line) const {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  brenmoor::testing::TempFolder log_root_;
  brenmoor::platform::FakeSystemLog system_log_;
};

// One row of the schedule table: which body runs, how far virtual time may go, how the fakes are
// prepared, and at which seconds the named call is expected.
struct ScheduleCase {
  const char* name;
  Thread thread;
  Duration limit;
  std::function<void(FakeNeighbours&)> arrange;
  const char* call;
  std::vector<long> times;  // virtual seconds since the thread started
};

void Nothing(FakeNeighbours&) {}

TEST_F(WorkersTest, JobsRunOnTheirScheduleAndKeepItAfterFailures) {
  // Each limit decides which run is the last. SMART with 1000 s collects at 300, 600 and 900, and
  // its next wait reaches 1200 and stops it. With 299 s the very first wait already passes the
  // limit, so the list is empty.
  const std::vector<ScheduleCase> cases = {
      {"SMART first collects one period after start", Thread::Smart, 1000s, Nothing, "collect", {300, 600, 900}},
      {"SMART stopped in its first period collects nothing", Thread::Smart, 299s, Nothing, "collect", {}},
      {"SMART after a failed collection", Thread::Smart, 600s,
       [](FakeNeighbours& f) { f.fail["collect"] = Throws("no device"); }, "collect", {300, 600}},
      {"SMART after an unknown exception", Thread::Smart, 600s,
       [](FakeNeighbours& f) { f.fail["collect"] = ThrowsUnknown(); }, "collect", {300, 600}},
      {"BASELINE runs right after its wait, then hourly", Thread::Baseline, 7800s, Nothing, "recalculate",
       {300, 3900, 7500}},
      {"BASELINE stopped during its wait runs nothing", Thread::Baseline, 299s, Nothing, "recalculate", {}},
      {"BASELINE after a failed run", Thread::Baseline, 3900s,
       [](FakeNeighbours& f) { f.fail["recalculate"] = Throws("locked"); }, "recalculate", {300, 3900}},
      {"DB_CLEANUP every 60 s", Thread::Cleanup, 200s, Nothing, "clean", {60, 120, 180}},
      {"DB_CLEANUP after an unknown exception", Thread::Cleanup, 120s,
       [](FakeNeighbours& f) { f.fail["clean"] = ThrowsUnknown(); }, "clean", {60, 120}},
      {"minute aggregation every 60 s", Thread::Aggregation, 200s, Nothing, "minute", {60, 120, 180}},
      {"daily aggregation not before 24 hours", Thread::Aggregation, 86399s, Nothing, "daily", {}},
      {"daily aggregation every 24 hours", Thread::Aggregation, 172805s, Nothing, "daily", {86400, 172800}},
      {"daily aggregation still tested when the minute step fails", Thread::Aggregation, 86405s,
       [](FakeNeighbours& f) { f.fail["minute"] = Throws("busy"); }, "daily", {86400}},
      {"daily aggregation after a failed daily step", Thread::Aggregation, 172805s,
       [](FakeNeighbours& f) { f.fail["daily"] = Throws("busy"); }, "daily", {86400, 172800}},
      {"SOFTWARE_MONITOR checks at once, then every 30 s", Thread::SoftwareMonitor, 100s, Nothing, "check",
       {0, 30, 60, 90}},
      {"SOFTWARE_MONITOR after a failed check", Thread::SoftwareMonitor, 100s,
       [](FakeNeighbours& f) { f.fail["check"] = Throws("scan failed"); }, "check", {0, 30, 60, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended by requesting the stop; without a reset this body would end before its
    // first run.
    ResetFlags();
    VirtualRuntime runtime(c.limit);
    // The fake reads the clock of this runtime by reference, so the runtime is declared first and
    // outlives it.
    FakeNeighbours fakes([&runtime] { return runtime.Seconds(); });
    c.arrange(fakes);

    RunBody(c.thread, runtime, fakes.Services());

    EXPECT_EQ(fakes.TimesOf(c.call), c.times);
    // The thread ends at its first flag test after the stop.
    EXPECT_EQ(runtime.waits_after_stop(), 0);
  }
}

TEST_F(WorkersTest, SmartHandsEveryDiskToTheEngineInListOrder) {
  VirtualRuntime runtime(300s);
  FakeNeighbours fakes;
  fakes.disks = {Disk("C:", 10), Disk("D:", 20)};

  SmartThread(runtime, WorkerTiming{}, fakes.Services());

  // The records are stored in one call before any disk goes to the engine, and the engine then
  // gets one call per disk.
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{"collect", "store 2", "che C:", "che D:"}));
  // reallocated, pending, uncorrectable, CRC, power-on hours, power cycles, temperature
  EXPECT_EQ(fakes.che_arguments_of("C:"), (std::vector<int>{14, 15, 16, 17, 12, 13, 11}));
  EXPECT_EQ(fakes.che_arguments_of("D:"), (std::vector<int>{24, 25, 26, 27, 22, 23, 21}));
}

// Five minutes between collections are one wait, not three hundred wakes.
TEST_F(WorkersTest, SmartSleepsUntilItsNextCollection) {
  VirtualRuntime runtime(1000s);
  FakeNeighbours fakes([&runtime] { return runtime.Seconds(); });
  SmartThread(runtime, WorkerTiming{}, fakes.Services());
  EXPECT_EQ(fakes.TimesOf("collect"), (std::vector<long>{300, 600, 900}));
  // Three collections take three waits, and a fourth passes the limit. The bound of 5 leaves a
  // little room for how the first wait is split.
  EXPECT_LE(runtime.waits(), 5);
}

// A thread with nothing due for a minute or a day waits for it in one go,
// not in a wake every ten seconds.
TEST_F(WorkersTest, CleanupAndAggregationSleepUntilTheirNextRun) {
  struct Case {
    const char* name;
    Thread thread;
    const char* call;
  };
  for (const Case& c : {Case{"DB_CLEANUP", Thread::Cleanup, "clean"},
                        Case{"AGGREGATION", Thread::Aggregation, "minute"}}) {
    SCOPED_TRACE(c.name);
    ResetFlags();
    VirtualRuntime runtime(600s);
    FakeNeighbours fakes([&runtime] { return runtime.Seconds(); });
    RunBody(c.thread, runtime, fakes.Services());
    // The run at 600 s still takes place because the stop is requested only past the limit, not at
    // it. That makes ten runs, and the eleventh wait reaches 660.
    EXPECT_EQ(fakes.TimesOf(c.call), (std::vector<long>{60, 120, 180, 240, 300, 360, 420, 480, 540, 600}));
    // One wait before each run, and the one the stop ends.
    EXPECT_EQ(runtime.waits(), 11);
  }
}

TEST_F(WorkersTest, CleanupPassesZeroAsItsArgument) {
  VirtualRuntime runtime(130s);
  FakeNeighbours fakes;
  DbCleanupThread(runtime, WorkerTiming{}, fakes.Services());
  // Two runs, at 60 and 120 s; the next wait reaches 180 and passes the limit of 130.
  EXPECT_EQ(fakes.clean_arguments(), (std::vector<int>{0, 0}));
}

// One row of the log table. The expected lines are compared as a whole list, so an extra, missing
// or reordered line fails the case.
struct LogCase {
  const char* name;
  Thread thread;
  Duration limit;
  std::function<void(FakeNeighbours&)> arrange;
  std::vector<std::string> lines;  // every line the thread logged, in order
};

TEST_F(WorkersTest, LogsTheOutcomeOfEachRunAndNothingElse) {
  const std::string smart_start = "INFO [SMART] Thread started, waiting for first collection...";
  const std::string smart_run = "INFO [SMART] Starting SMART data collection...";
  const std::string baseline_start = "INFO [BASELINE] Thread started, waiting 5 minutes before first calculation...";
  const std::string baseline_run = "INFO [BASELINE] Starting recalculation (safe mode)...";
  const std::string cleanup_start = "INFO [DB_CLEANUP] Thread started, will clean old telemetry data every minute...";
  const std::string aggregation_start = "INFO [AGGREGATION] Data aggregation thread started...";
  const std::vector<std::string> monitor_up = {
      "INFO [SOFTWARE_MONITOR] Thread started", "INFO [SOFTWARE_MONITOR] Monitor object created",
      "INFO [SOFTWARE_MONITOR] Monitor initialized", "INFO [SOFTWARE_MONITOR] Monitoring started"};
  // Puts the four start-up lines in front of a case's own ending, for the cases in which the
  // monitor comes up normally. Cases that fail during start-up spell out their shorter list.
  const auto monitor = [&](std::vector<std::string> tail) {
    std::vector<std::string> lines = monitor_up;
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  };

  // Limits are chosen to give a single run of the job under test: 300 s for one SMART collection,
  // 65 s for one cleanup, 10 s for the software check made at once. At 86405 s the daily step runs
  // once, but the minute step has run 1440 times, so its silence on zero rows is tested as well.
  const std::vector<LogCase> cases = {
      {"SMART stores and analyses two disks", Thread::Smart, 300s,
       [](FakeNeighbours& f) { f.disks = {Disk("C:", 0), Disk("D:", 0)}; },
       {smart_start, smart_run, "INFO [SMART] Collected data for 2 disks", "INFO [SMART] Storing to database (safe mode)...",
        "INFO [SMART] Successfully stored 2 disk records", "INFO SMART data collected for 2 disks",
        "INFO [SMART] Data sent to CHE for analysis"}},
      {"SMART with no disk stops after the count", Thread::Smart, 300s, Nothing,
       {smart_start, smart_run, "INFO [SMART] Collected data for 0 disks"}},
      {"SMART store failure keeps the engine out", Thread::Smart, 300s,
       [](FakeNeighbours& f) {
         f.disks = {Disk("C:", 0)};
         // A failed result is a returned value, not an exception, so it takes a different path
         // through the thread than the cases that throw.
         f.store_result = DbResult{false, "disk full", -1, 0};
       },
       {smart_start, smart_run, "INFO [SMART] Collected data for 1 disks", "INFO [SMART] Storing to database (safe mode)...",
        "ERROR [SMART] Failed to store: disk full"}},
      {"SMART collection throws", Thread::Smart, 300s, [](FakeNeighbours& f) { f.fail["collect"] = Throws("no device"); },
       {smart_start, smart_run, "ERROR [SMART] ERROR: no device", "ERROR Failed to collect SMART data: no device"}},
      {"SMART engine throws", Thread::Smart, 300s,
       [](FakeNeighbours& f) {
         f.disks = {Disk("C:", 0)};
         // The engine fails after the records were stored, so the success lines of the store come
         // before the error.
         f.fail["che C:"] = Throws("model busy");
       },
       {smart_start, smart_run, "INFO [SMART] Collected data for 1 disks", "INFO [SMART] Storing to database (safe mode)...",
        "INFO [SMART] Successfully stored 1 disk records", "INFO SMART data collected for 1 disks",
        "ERROR [SMART] ERROR: model busy", "ERROR Failed to collect SMART data: model busy"}},
      {"SMART unknown exception", Thread::Smart, 300s, [](FakeNeighbours& f) { f.fail["collect"] = ThrowsUnknown(); },
       {smart_start, smart_run, "ERROR [SMART] CRITICAL: Unknown exception!"}},
      {"BASELINE success", Thread::Baseline, 301s, Nothing,
       {baseline_start, baseline_run, "INFO Performance baselines recalculated successfully",
        "INFO [BASELINE] Successfully recalculated"}},
      {"BASELINE failed result", Thread::Baseline, 301s,
       [](FakeNeighbours& f) { f.baseline_result = DbResult{false, "Database not initialized", -101, 0}; },
       {baseline_start, baseline_run, "ERROR [BASELINE] Failed: Database not initialized",
        "ERROR Failed to recalculate baselines: Database not initialized"}},
      {"BASELINE throws", Thread::Baseline, 301s, [](FakeNeighbours& f) { f.fail["recalculate"] = Throws("locked"); },
       {baseline_start, baseline_run, "ERROR [BASELINE] ERROR: locked", "ERROR Failed to recalculate baselines: locked"}},
      {"BASELINE unknown exception", Thread::Baseline, 301s,
       [](FakeNeighbours& f) { f.fail["recalculate"] = ThrowsUnknown(); },
       {baseline_start, baseline_run, "ERROR [BASELINE] CRITICAL: Unknown exception!"}},
      {"DB_CLEANUP reports changed rows", Thread::Cleanup, 65s,
       [](FakeNeighbours& f) { f.cleanup_result = DbResult{true, "", 0, 5}; },
       {cleanup_start, "INFO [DB_CLEANUP] Cleaned 5 old telemetry records"}},
      {"DB_CLEANUP is silent on zero rows", Thread::Cleanup, 65s, Nothing, {cleanup_start}},
      {"DB_CLEANUP is silent on a failed result", Thread::Cleanup, 65s,
       [](FakeNeighbours& f) { f.cleanup_result = DbResult{false, "Database not initialized", -101, 3}; },
       {cleanup_start}},
      {"DB_CLEANUP throws", Thread::Cleanup, 65s, [](FakeNeighbours& f) { f.fail["clean"] = Throws("busy"); },
       {cleanup_start, "ERROR [DB_CLEANUP] ERROR: busy"}},
      {"minute aggregation reports changed rows", Thread::Aggregation, 65s,
       [](FakeNeighbours& f) { f.minute_result = DbResult{true, "", 0, 3}; },
       {aggregation_start, "INFO [AGGREGATION] Minute: 3 metrics aggregated"}},
      {"aggregation is silent on zero rows and failures", Thread::Aggregation, 86405s,
       [](FakeNeighbours& f) { f.daily_result = DbResult{false, "Failed to prepare daily aggregation query", -1, 2}; },
       {aggregation_start}},
      {"daily aggregation reports changed rows", Thread::Aggregation, 86405s,
       [](FakeNeighbours& f) { f.daily_result = DbResult{true, "", 0, 4}; },
       {aggregation_start, "INFO [AGGREGATION] Daily: 4 metrics aggregated"}},
      {"minute aggregation throws", Thread::Aggregation, 65s, [](FakeNeighbours& f) { f.fail["minute"] = Throws("x"); },
       {aggregation_start, "ERROR [AGGREGATION] Minute error: x"}},
      {"daily aggregation throws", Thread::Aggregation, 86405s, [](FakeNeighbours& f) { f.fail["daily"] = Throws("y"); },
       {aggregation_start, "ERROR [AGGREGATION] Daily error: y"}},
      {"ALERT logs only its start", Thread::Alert, 1000s, Nothing,
       {"INFO [ALERT] Thread started, waiting 5 minutes before first check..."}},
      {"SOFTWARE_MONITOR reports detected changes", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.changes_per_check = 2; },
       monitor({"INFO [SOFTWARE_MONITOR] Detected 2 software changes",
                "INFO [SOFTWARE_MONITOR] Monitoring stopped cleanly"})},
      {"SOFTWARE_MONITOR is silent without changes", Thread::SoftwareMonitor, 10s, Nothing,
       monitor({"INFO [SOFTWARE_MONITOR] Monitoring stopped cleanly"})},
      {"SOFTWARE_MONITOR initialisation throws", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["initialize"] = Throws("no registry"); },
       {"INFO [SOFTWARE_MONITOR] Thread started", "INFO [SOFTWARE_MONITOR] Monitor object created",
        "ERROR [SOFTWARE_MONITOR] CRITICAL: Failed to initialize: no registry"}},
      {"SOFTWARE_MONITOR initialisation unknown exception", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["initialize"] = ThrowsUnknown(); },
       {"INFO [SOFTWARE_MONITOR] Thread started", "INFO [SOFTWARE_MONITOR] Monitor object created",
        "ERROR [SOFTWARE_MONITOR] CRITICAL: Unknown error during initialization"}},
      {"SOFTWARE_MONITOR start throws", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["start"] = Throws("denied"); },
       {"INFO [SOFTWARE_MONITOR] Thread started", "INFO [SOFTWARE_MONITOR] Monitor object created",
        "INFO [SOFTWARE_MONITOR] Monitor initialized",
        "ERROR [SOFTWARE_MONITOR] CRITICAL: Failed to start monitoring: denied"}},
      {"SOFTWARE_MONITOR start unknown exception", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["start"] = ThrowsUnknown(); },
       {"INFO [SOFTWARE_MONITOR] Thread started", "INFO [SOFTWARE_MONITOR] Monitor object created",
        "INFO [SOFTWARE_MONITOR] Monitor initialized",
        "ERROR [SOFTWARE_MONITOR] CRITICAL: Unknown error starting monitoring"}},
      {"SOFTWARE_MONITOR check throws and polling goes on", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["check"] = Throws("scan failed"); },
       monitor({"ERROR [SOFTWARE_MONITOR] ERROR: scan failed", "INFO [SOFTWARE_MONITOR] Monitoring stopped cleanly"})},
      {"SOFTWARE_MONITOR check unknown exception ends the thread", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["check"] = ThrowsUnknown(); },
       monitor({"ERROR [SOFTWARE_MONITOR] FATAL: Unknown thread exception"})},
      {"SOFTWARE_MONITOR stop throws", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["stop_monitoring"] = Throws("stuck"); },
       monitor({"ERROR [SOFTWARE_MONITOR] ERROR stopping monitor: stuck"})},
      {"SOFTWARE_MONITOR stop unknown exception", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.fail["stop_monitoring"] = ThrowsUnknown(); },
       monitor({"ERROR [SOFTWARE_MONITOR] Unknown error stopping monitor"})},
      {"SOFTWARE_MONITOR without a monitor", Thread::SoftwareMonitor, 10s,
       [](FakeNeighbours& f) { f.create_no_monitor = true; },
       {"INFO [SOFTWARE_MONITOR] Thread started",
        "ERROR [SOFTWARE_MONITOR] FATAL: Thread exception: software monitor could not be created"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFlags();
    // Each case logs to a folder named after it, so the lines of earlier cases do not end up in
    // its list.
    Logging::SetLogRoot(log_root_.path() / c.name);
    VirtualRuntime runtime(c.limit);
    FakeNeighbours fakes;
    c.arrange(fakes);

    RunBody(c.thread, runtime, fakes.Services());

    EXPECT_EQ(LogLinesIn(log_root_.path() / c.name), c.lines);
    // Only a case that reached initialization had a monitor to destroy; the case whose factory
    // returns none is left out by this condition.
    if (c.thread == Thread::SoftwareMonitor && !fakes.Calls().empty() && fakes.CountOf("initialize") > 0) {
      // The monitor is destroyed on every way out.
      EXPECT_EQ(fakes.Calls().back(), "monitor_destroyed");
    }
  }
}

// Time is measured on the fake clock, so three steps of one second add up to 3 s without any real
// waiting. A count of zero or less must return with the clock untouched.
TEST(InterruptibleSleepTest, WaitsItsStepsUntilTheServiceStops) {
  using brenmoor::platform::FakeRuntime;
  struct Case {
    const char* name;
    int steps;
    bool stop_before;
    bool keep_running_cleared;
    std::chrono::seconds waited;
  };
  const std::vector<Case> cases = {
      {"every step is waited", 3, false, false, 3s},
      {"a count of zero returns at once", 0, false, false, 0s},
      {"a negative count returns at once", -2, false, false, 0s},
      {"a requested stop returns at once", 3, true, false, 0s},
      {"a cleared keep-running flag returns at once", 3, false, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServiceStop();
    if (c.stop_before) RequestStop();
    if (c.keep_running_cleared) ClearKeepRunning();
    FakeRuntime runtime(FakeRuntime::Waits::ReturnAtOnce);
    const auto start = runtime.SteadyNow();
    InterruptibleSleep(runtime, c.steps, 1s);
    EXPECT_EQ(runtime.SteadyNow() - start, c.waited);
  }
  // These tests do not use the WorkersTest fixture, so they clear the process-wide flags
  // themselves.
  ResetServiceStop();
}

// A stop (either flag) ends a wait in progress at once, not at its next step.
TEST(InterruptibleSleepTest, AStopEndsAWaitInProgress) {
  using brenmoor::platform::FakeRuntime;
  for (const bool keep_running : {false, true}) {
    SCOPED_TRACE(keep_running ? "keep-running cleared" : "stop requested");
    ResetServiceStop();
    // Made without ReturnAtOnce, this runtime holds a wait until the clock is advanced or a stop
    // arrives. The test never advances the clock, so only the stop can free the sleeper.
    FakeRuntime runtime;
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
      InterruptibleSleep(runtime, 3600, 1s);
      returned = true;
    });
    // Makes sure the sleeper is really inside its wait before the flag changes. Otherwise the stop
    // could come first and the test would merely repeat the case of a stop set beforehand.
    ASSERT_TRUE(runtime.AwaitBlockedWaits(1));
    if (keep_running) ClearKeepRunning();
    else RequestStop();
    sleeper.join();
    EXPECT_TRUE(returned.load());
  }
  ResetServiceStop();
}

TEST(InterruptibleSleepTest, OneSecondStepsReturnAtOnceWhenStopping) {
  ResetServiceStop();
  RequestStop();
  InterruptibleSleep(3600);  // would hang the test for an hour if the stop were not seen
  ResetServiceStop();
}

// A schedule in milliseconds for the tests that run the real threads.
WorkerTiming FastTiming() {
  WorkerTiming timing;
  timing.step = 1ms;
  timing.initial_wait_calls = 1;
  timing.steps_per_initial_wait_call = 2;
  timing.smart_period = 2ms;
  timing.baseline_period = 2ms;
  timing.cleanup_period = 2ms;
  timing.minute_aggregation_period = 2ms;
  timing.daily_aggregation_period = 2ms;
  timing.software_monitor_wait_steps = 2;
  return timing;
}

// Every thread is started through the runtime, under its name, and all have
// ended after the stop.
TEST_F(WorkersTest, RunsAllSixThreadsUntilTheStop) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>(brenmoor::platform::FakeRuntime::Waits::ReturnAtOnce);
  FakeNeighbours fakes;
  // At least one disk is needed, since the engine is not called for an empty collection and "che
  // C:" would never appear.
  fakes.disks = {Disk("C:", 0)};
  SystemMonitorThreadSafe software_db(nullptr);
  WorkerThreads workers(runtime, FastTiming(), fakes.Services());

  workers.Start(software_db);
  const bool all_ran = fakes.WaitFor([&] {
    for (const char* call : {"collect", "che C:", "recalculate", "clean", "minute", "daily", "check"}) {
      // Two calls of each kind are required, as one would not show that the thread goes round its
      // loop.
      if (fakes.CountOf(call) < 2) return false;
    }
    return true;
  });
  // The stop has to come before Join, because the bodies loop until they see it. The outcome of
  // the wait is checked only afterwards, so the threads are ended even when it failed.
  RequestStop();
  workers.Join();

  EXPECT_TRUE(all_ran);
  // Compares the names in the order of starting, so a thread that is missing, renamed or started
  // out of turn is noticed.
  EXPECT_EQ(runtime->StartedThreads(),
            std::vector<std::string>(std::begin(kWorkerThreadNames), std::end(kWorkerThreadNames)));
  EXPECT_EQ(runtime->RunningThreads(), 0);
  EXPECT_EQ(fakes.CountOf("stop_monitoring"), 1u);
  EXPECT_EQ(fakes.CountOf("monitor_destroyed"), 1u);
  // The ALERT thread calls none of the neighbours, so its log line is the evidence that it ran.
  EXPECT_TRUE(Logged("INFO [ALERT] Thread started, waiting 1 minutes before first check..."));
}

// A fake runtime that cannot start its third thread.
class ThirdThreadFails final : public brenmoor::platform::Runtime {
 public:
  brenmoor::platform::SteadyTime SteadyNow() const override { return inner_.SteadyNow(); }
  brenmoor::platform::SystemTime SystemNow() const override { return inner_.SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds d, const brenmoor::platform::StopSignal& stop) override {
    return inner_.WaitFor(d, stop);
  }
  brenmoor::platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    // Throws before the inner runtime is asked, so that one records only the two threads that
    // really started. A system_error with EAGAIN is how std::thread reports a lack of resources.
    if (++started_ == 3) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
    return inner_.StartThread(std::move(name), std::move(body));
  }
  // Public so that the test can ask it how many threads were started and how many still run.
  brenmoor::platform::FakeRuntime inner_;

 private:
  int started_ = 0;
};

TEST_F(WorkersTest, FailedThreadStartStopsAndJoinsTheStartedOnes) {
  FakeNeighbours fakes;
  SystemMonitorThreadSafe software_db(nullptr);
  auto runtime = std::make_shared<ThirdThreadFails>();
  WorkerThreads workers(runtime, FastTiming(), fakes.Services());

  // The exception has to reach the caller, but only after the two running threads were stopped and
  // joined: the checks that follow are made while the workers object still exists.
  EXPECT_THROW(workers.Start(software_db), std::system_error);

  EXPECT_TRUE(StopRequested.load());
  EXPECT_EQ(runtime->inner_.StartedThreads().size(), 2u);
  EXPECT_EQ(runtime->inner_.RunningThreads(), 0);
}

TEST_F(WorkersTest, LeavingWithoutJoinStopsAndJoinsTheThreads) {
  FakeNeighbours fakes;
  SystemMonitorThreadSafe software_db(nullptr);
  // The clock of this runtime stands still and its waits block, so the threads are inside a wait
  // when the scope ends. The destructor must wake them with the stop before it joins.
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  {
    WorkerThreads workers(runtime, FastTiming(), fakes.Services());
    workers.Start(software_db);
    // The software check is made before that thread's first wait, so it happens even though the
    // clock never moves.
    fakes.WaitFor([&] { return fakes.CountOf("check") > 0; });
  }
  EXPECT_TRUE(StopRequested.load());
  EXPECT_EQ(runtime->RunningThreads(), 0);
  EXPECT_EQ(fakes.CountOf("monitor_destroyed"), 1u);
}

// Uses the default services and the system runtime instead of the fakes, and so checks that the
// pieces are wired together. The database handler is never opened here, which is why a baseline
// error is among the expected lines.
TEST_F(WorkersTest, RunsAgainstTheNeighboursOfThisBuild) {
  Database::DbOperationsHandler& db = Database::DbOperationsHandler::GetInstance();
  SystemMonitorThreadSafe software_db(&db);
  WorkerThreads workers(brenmoor::platform::SystemRuntime(), FastTiming());
  const std::vector<std::string> expected = {
      "INFO [SMART] Collected data for 0 disks",
      "ERROR [BASELINE] Failed: Database not initialized",
      "INFO [SOFTWARE_MONITOR] Monitoring started",
      "INFO [ALERT] Thread started, waiting 1 minutes before first check...",
  };

  workers.Start(software_db);
  bool all_logged = false;
  // There is no fake to wait on, so the log itself is polled, for at most 600 rounds of 100 ms,
  // about a minute. The loop ends as soon as every expected line is present.
  for (int i = 0; i < 600 && !all_logged; ++i) {
    all_logged = std::all_of(expected.begin(), expected.end(), [&](const auto& line) { return Logged(line); });
    if (!all_logged) std::this_thread::sleep_for(100ms);
  }
  RequestStop();
  workers.Join();

  EXPECT_TRUE(all_logged);
  EXPECT_TRUE(Logged("INFO [SOFTWARE_MONITOR] Monitoring stopped cleanly"));
  // A FATAL line is written when an exception gets out of a thread's normal handling, so none may
  // appear even though the baseline job reports an ordinary error.
  for (const auto& line : LogLines()) EXPECT_EQ(line.find("FATAL"), std::string::npos) << line;
}

}  // namespace
}  // namespace Brenmoor::Workers
