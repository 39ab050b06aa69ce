/*
 * Replays recorded or generated telemetry through a real engine and database on a fake clock, and
 * turns what the engine did into report entries and printable lines. Text rows become batches,
 * each batch becomes a snapshot, and the snapshot goes through the service's feed into the engine.
 * Engine and database callbacks collect results under locks while the replay loop waits for the
 * batch to be processed, then copies the new results into the report and prints them. The clock
 * moves only after a batch has been handled completely, so the order of steps inside the loop
 * decides which batch a result is credited to.
 */
#include "tools/che-replay/replay.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Bridge/browser/grpc-server/che_feed.h"
#include "Core/database/alert.h"
#include "Platform/runtime/fake_runtime.h"

namespace brenmoor::tools::che_replay {

using Brenmoor::CHE::CHEEngine;

namespace {

// Keeps empty fields, so the caller's count of columns is exact. getline reports nothing after a
// final comma, so "1,CPU,CPU0,usage," would give four fields; the check on the last character adds
// the fifth, empty one. An empty line gives no fields.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// Carriage returns count as blanks, so a recording with CRLF line ends reads like one with LF.
// Text made of blanks alone comes back empty.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// One drive's SMART reading, gathered from the "SMART" rows of a batch.
struct SmartReading {
  std::string drive;
  std::map<std::string, double> values;
  // An attribute the recording leaves out reads as 0, the same as one recorded as 0. Fractions are
  // cut off, not rounded.
  int Value(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? 0 : static_cast<int>(found->second);
  }
};

// Splits the SMART rows off a batch, per drive in the order they came.
std::vector<SmartReading> TakeSmartRows(Batch& batch) {
  std::vector<SmartReading> readings;
  // The predicate both collects and removes: a SMART row is stored in its drive's reading and then
  // erased, and the other rows keep their order. When a drive gives the same metric twice in a
  // batch, the later value wins.
  std::erase_if(batch.items, [&readings](const CHEEngine::TelemetryItem& item) {
    if (item.component_type != "SMART") return false;
    auto reading = std::find_if(readings.begin(), readings.end(),
                                [&item](const SmartReading& r) { return r.drive == item.component_id; });
    // The iterator is taken again from insert, because growing the vector may move its elements
    // and leave the old one dangling.
    if (reading == readings.end()) reading = readings.insert(readings.end(), SmartReading{item.component_id, {}});
    reading->values[item.metric_name] = item.value;
    return true;
  });
  return readings;
}

// A process row's id as the live list gives it: "name#pid"; an id without
// "#" is the name alone (its pid may come as a "pid" row).
std::pair<std::string, std::optional<std::uint32_t>> SplitProcessId(const std::string& id) {
  // The last mark counts, so a name may itself contain "#": "a#b#12" gives the name "a#b" and pid
  // 12.
  const auto mark = id.rfind('#');
  if (mark == std::string::npos) return {id, std::nullopt};
  std::uint32_t pid = 0;
  const char* first = id.data() + mark + 1;
  const char* last = id.data() + id.size();
  const auto [end, error] = std::from_chars(first, last, pid);
  // The text after the mark must be a whole 32-bit number. With "job#", "job#12a" or "job#-1", or
  // a number above 4294967295, the full id is kept as the name and no pid is set.
  if (error != std::errc() || end != last || first == last) return {id, std::nullopt};
  return {id.substr(0, mark), pid};
}

}  // namespace

// Each known row sets one field, or appends one for core usage, so a repeated metric overwrites
// the earlier value. On false the snapshot holds what was read up to the bad row and must not be
// used.
bool SnapshotOf(const Batch& batch, brenmoor::TelemetrySnapshot& snapshot, std::string& error) {
  snapshot.Clear();
  // These maps join the rows of one device or process that lie apart in the batch. They hold
  // pointers to messages owned by the snapshot; protobuf keeps such messages in place while more
  // are added, so the pointers last for the whole loop.
  std::map<std::string, brenmoor::GpuTelemetry*> gpus;
  std::map<std::string, brenmoor::StorageTelemetry*> drives;
  std::map<std::string, brenmoor::NetworkTelemetry*> adapters;
  std::map<std::string, brenmoor::ProcessMetrics*> processes;
  for (const auto& item : batch.items) {
    const std::string& type = item.component_type;
    const std::string& id = item.component_id;
    const std::string& metric = item.metric_name;
    const double v = item.value;
    bool known = true;
    if (type == "CPU") {
      auto& cpu = *snapshot.mutable_cpu();
      // Only the prefix of the id is tested and the core's number is not read. Usages are appended
      // as they come, so the order of the rows decides which core is which.
      if (metric == "usage" && id.rfind("Core", 0) == 0) {
        cpu.add_core_usages(v);
      } else if (metric == "utilization_percent") {
        cpu.set_utilization_percent(v);
      } else if (metric == "temperature") {
        cpu.set_temperature_celsius(v);
      } else if (metric == "frequency") {
        cpu.set_frequency_ghz(v);
      } else if (metric == "power") {
        cpu.set_power_watts(v);
      } else {
        known = false;
      }
    } else if (type == "GPU") {
      auto*& gpu = gpus[id];
      // The id serves only to group rows here and is not stored in the message, unlike the names
      // of drives and adapters.
      if (gpu == nullptr) gpu = snapshot.add_gpus();
      if (metric == "load_percent") {
        gpu->set_utilization_percent(v);
      } else if (metric == "temperature") {
        gpu->set_temperature_celsius(v);
      } else if (metric == "memory_used") {
        // Converting a negative double to an unsigned integer is undefined, so the value is held
        // at 0 first. The fraction is dropped: 512.9 becomes 512.
        gpu->set_vram_usage_mb(static_cast<std::uint64_t>(std::max(0.0, v)));
      } else if (metric == "clock_speed") {
        gpu->set_core_clock_mhz(v);
      } else if (metric == "power") {
        gpu->set_power_watts(v);
      } else {
        known = false;
      }
    } else if (type == "Memory") {
      auto& ram = *snapshot.mutable_ram();
      // Memory figures are rounded to whole numbers, so 1023.6 becomes 1024. Only the available
      // figure is then held at 0 or above, as its field is unsigned; the other two keep their
      // sign.
      const auto whole = [v] { return static_cast<std::int64_t>(std::llround(v)); };
      if (metric == "utilization_percent") {
        ram.set_utilization_percent(v);
      } else if (metric == "available_mb") {
        ram.set_available_mb(static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole())));
      } else if (metric == "committed_mb") {
        ram.set_committed_mb(whole());
      } else if (metric == "cached_mb") {
        ram.set_cached_mb(whole());
      } else {
        known = false;
      }
    } else if (type == "Disk") {
      auto*& drive = drives[id];
      if (drive == nullptr) {
        drive = snapshot.add_storage_devices();
        drive->set_device_id(id);
      }
      if (metric == "usage_percent") {
        drive->set_usage_percent(v);
      } else if (metric == "read_speed") {
        drive->set_read_speed_mbps(v);
      } else if (metric == "write_speed") {
        drive->set_write_speed_mbps(v);
      } else if (metric == "io_throughput") {
        drive->set_io_throughput_mbps(v);
      } else if (metric == "temperature") {
        drive->set_temperature_celsius(v);
      } else {
        known = false;
      }
    } else if (type == "Network") {
      auto*& adapter = adapters[id];
      if (adapter == nullptr) {
        adapter = snapshot.add_network_adapters();
        adapter->set_adapter_name(id);
      }
      if (metric == "throughput_mbps") {
        adapter->set_throughput_mbps(v);
      } else if (metric == "upload_mbps") {
        adapter->set_upload_mbps(v);
      } else if (metric == "download_mbps") {
        adapter->set_download_mbps(v);
      } else if (metric == "latency_ms") {
        adapter->set_latency_ms(v);
      } else {
        known = false;
      }
    } else if (type == "Process") {
      auto*& process = processes[id];
      if (process == nullptr) {
        process = snapshot.add_top_processes();
        // Name and pid are set once, from the first row of an id. Rows are grouped by the full id,
        // so "make#10" and "make#11" stay two processes with the same name.
        const auto [name, pid] = SplitProcessId(id);
        process->set_name(name);
        if (pid) process->set_pid(*pid);
      }
      if (metric == "cpu_percent") {
        process->set_cpu_percent(v);
      } else if (metric == "memory_mb") {
        // The wire carries MiB times 1024, as the collector sends it.
        process->set_memory_mb(static_cast<std::uint64_t>(std::llround(std::max(0.0, v) * 1024.0)));
      } else if (metric == "disk_io") {
        process->set_disk_io_mbps(v);
      } else if (metric == "net_io") {
        process->set_network_io_mbps(v);
      } else if (metric == "gpu_percent") {
        process->set_gpu_percent(v);
      } else if (metric == "pid" && v >= 0 && v <= 4294967295.0) {
        // A pid outside the 32-bit range fails the condition above and is rejected as an unknown
        // item. A valid one replaces a pid already split off the id.
        process->set_pid(static_cast<std::uint32_t>(v));
      } else {
        known = false;
      }
    } else {
      known = false;
    }
    // The first unknown row ends the conversion, so a misspelt metric stops the replay instead of
    // silently changing what the engine is fed.
    if (!known) {
      error = "unknown item " + type + "," + id + "," + metric;
      return false;
    }
  }
  return true;
}

namespace {

// The items of a batch that reach the pipeline: the worker drops items with
// an empty key text before it.
std::int64_t PipelineItems(const Batch& batch) {
  std::int64_t count = 0;
  for (const auto& item : batch.items) {
    if (!item.component_type.empty() && !item.component_id.empty() && !item.metric_name.empty()) ++count;
  }
  return count;
}

// Only a guard against an engine that never finishes: a batch takes
// milliseconds, but a training run on a loaded machine may take many seconds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // The condition is tested before the time limit, so work that is already done succeeds without a
  // sleep. The real clock is used, since the fake one stands still during the wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

// On an error the batches read before the bad line stay in the result, so a caller has to look at
// the error first. Line numbers count blank and comment lines too, and so match a text editor.
Recording ReadRecording(std::istream& in) {
  Recording recording;
  std::string line;
  int number = 0;
  // Empty until the first data row, so that row opens a batch whatever its first field holds, even
  // an empty one.
  std::optional<std::string> current;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields = SplitFields(line);
    for (auto& field : fields) field = Trim(field);
    // The header is known by its first field alone and is skipped wherever it stands, so joined
    // recordings may repeat it.
    if (fields.size() == 5 && fields[0] == "batch") continue;
    if (fields.size() != 5) {
      recording.error = "line " + std::to_string(number) + ": expected 5 fields, found " + std::to_string(fields.size());
      return recording;
    }
    double value = 0.0;
    const std::string& text = fields[4];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole field: "12.5" passes, while "12.5C" and an empty field are
    // errors. from_chars ignores the locale, so the decimal sign is a point on every machine.
    if (error != std::errc() || end != text.data() + text.size()) {
      recording.error = "line " + std::to_string(number) + ": value \"" + text + "\" is not a number";
      return recording;
    }
    // Only the row just before is compared, and as text. Batch fields 1, 1, 2, 1 therefore make
    // three batches, and "1" followed by "01" makes two.
    if (!current || *current != fields[0]) {
      recording.batches.emplace_back();
      current = fields[0];
    }
    recording.batches.back().items.push_back({fields[1], fields[2], fields[3], value});
  }
  return recording;
}

// Counting starts at 1 to match the batch numbers of the replay: batch 650 is the last at 60 C and
// batch 651 the first at 72 C. A count of 0 or less gives no batches.
std::vector<Batch> SeasonalScenario(int batches) {
  std::vector<Batch> result;
  for (int i = 1; i <= batches; ++i) {
    Batch batch;
    batch.items = {{"CPU", "CPU0", "utilization_percent", 45.0},
                   {"CPU", "CPU0", "temperature", i <= 650 ? 60.0 : 72.0}};
    result.push_back(std::move(batch));
  }
  return result;
}

std::vector<Batch> SyntheticBatches(int count) {
  std::vector<Batch> result;
  for (int cycle = 0; cycle < count; ++cycle) {
    // Runs 0, 0.5 and so on up to 3.0, then starts again, so CPU use moves between 12 and 15
    // percent. Nothing is random: the same count gives the same batches.
    const double wobble = (cycle % 7) * 0.5;
    Batch batch;
    batch.items = {
        {"CPU", "Overall", "utilization_percent", 12.0 + wobble},
        {"CPU", "Overall", "temperature", 48.0 + wobble},
        {"CPU", "Overall", "frequency", 3.2},
        {"CPU", "Overall", "power", 18.0 + wobble},
        {"GPU", "GPU0", "load_percent", 4.0 + wobble},
        {"GPU", "GPU0", "temperature", 41.0},
        {"Memory", "RAM", "utilization_percent", 37.0 + wobble},
        {"Memory", "RAM", "available_mb", 10240.0 - wobble},
        {"Disk", "nvme0n1", "read_speed", 1.5 + wobble},
        {"Disk", "nvme0n1", "write_speed", 0.7 + wobble},
        {"Network", "eth0", "download_mbps", 0.3 + wobble},
        {"Network", "eth0", "upload_mbps", 0.1},
    };
    // Ten processes with four rows each add 40 rows to the 12 above, 52 in a batch. These ids
    // carry no "#", so the pid comes as a row of its own.
    for (int p = 0; p < 10; ++p) {
      const std::string name = "process" + std::to_string(p);
      batch.items.push_back({"Process", name, "cpu_percent", 0.5 * p + wobble});
      batch.items.push_back({"Process", name, "memory_mb", 100.0 + 10 * p});
      batch.items.push_back({"Process", name, "disk_io", 0.1 * p});
      batch.items.push_back({"Process", name, "pid", 1000.0 + p});
    }
    result.push_back(std::move(batch));
  }
  return result;
}

std::string Describe(const Brenmoor::CHE::DecisionChange& change) {
  std::ostringstream text;
  // Tier 2 alone is called an alarm; any other tier number reads as an early warning.
  text << change.change << " " << (change.tier == 2 ? "alarm" : "early warning") << " tier " << change.tier
       << " id " << change.alertId << " key " << change.proposalKey;
  if (!change.reason.empty()) text << " (" << change.reason << ")";
  text << ": " << change.event.summary;
  return text.str();
}

std::string Describe(const AlertSeen& seen) {
  const auto& row = seen.row;
  std::string component = row.component_type;
  // The id is added only when it says more than the type: type and id both "CPU" print as "CPU",
  // while "Disk" with "sda" prints as "Disk/sda".
  if (!row.component_id.empty() && row.component_id != row.component_type) component += "/" + row.component_id;
  std::string line = "batch " + std::to_string(seen.batch) + ": alert ";
  if (seen.resolved) return line + "resolved " + component + ": " + row.title;
  // A row without a tier is printed as an alarm, so the line keeps the same number of parts.
  return line + Brenmoor::Database::AlertSeverityToString(row.severity) + " " +
         (row.tier.empty() ? std::string("alarm") : row.tier) + " " + component + ": " + row.title;
}

std::string Describe(bool pattern_step, const Brenmoor::CHE::StateDetectionTrace& trace) {
  using Brenmoor::CHE::SystemStateDetector;
  std::ostringstream text;
  // Loads are printed with one decimal. The precision is raised to two further down, for the
  // variance, the change, the scores and the confidence.
  text.setf(std::ios::fixed);
  text.precision(1);
  text << "state " << (pattern_step ? "pattern step" : "item") << " cpu=" << trace.cpu_usage
       << " gpu=" << trace.gpu_usage << " disk_io=" << trace.disk_io << " names=[";
  // Each name once, with how often it was fed.
  std::vector<std::pair<std::string, int>> counted;
  for (const std::string& name : trace.names) {
    // A linear search keeps the names in the order they were first fed, which a map would not:
    // cc1plus, make, cc1plus prints as "cc1plus x2, make".
    auto found = std::find_if(counted.begin(), counted.end(), [&name](const auto& c) { return c.first == name; });
    if (found == counted.end()) {
      counted.emplace_back(name, 1);
    } else {
      ++found->second;
    }
  }
  for (std::size_t i = 0; i < counted.size(); ++i) {
    text << (i == 0 ? "" : ", ") << counted[i].first;
    if (counted[i].second > 1) text << " x" << counted[i].second;
  }
  text << "] history=" << trace.history;
  text.precision(2);
  text << " V=" << trace.cpu_variance << " D=" << trace.memory_change << " candidates=[";
  for (std::size_t i = 0; i < trace.candidates.size(); ++i) {
    text << (i == 0 ? "" : ", ") << SystemStateDetector::ProfileName(trace.candidates[i].first) << " "
         << trace.candidates[i].second;
  }
  text << "] winner=" << SystemStateDetector::ProfileName(trace.winner) << " C=" << trace.confidence
       << " since_change=" << trace.seconds_since_change << "s " << SystemStateDetector::ProfileName(trace.before)
       << " -> " << SystemStateDetector::ProfileName(trace.after);
  return text.str();
}

std::string Describe(const Brenmoor::CHE::ProposedEvent& event) {
  std::ostringstream text;
  text << event.kind << " " << event.componentType << "/" << event.componentId << " " << event.metricName
       << " value=" << event.value << event.metricUnits << " severity=" << event.severity
       << " confidence=" << event.confidence << " source=" << event.source << ": " << event.summary;
  if (!event.evidence.empty()) text << " (" << event.evidence << ")";
  return text.str();
}

// On a failure the report carries the error along with everything gathered up to then, so entries
// in its lists do not mean the run finished.
ReplayReport Replay(const std::vector<Batch>& batches, const ReplayOptions& options) {
  ReplayReport report;
  const auto print = [&options](const std::string& line) {
    if (options.print) options.print(line);
  };

  namespace db = Brenmoor::Database;
  db::DbWriteQueueOptions queue_options;
  queue_options.manager = db::SQLiteManager::GetInstance();
  // The pauses that spread out database writes are set to zero, as the replay waits on real time
  // and would only become slower.
  queue_options.start_delay = std::chrono::milliseconds(0);
  queue_options.job_pause = std::chrono::milliseconds(0);
  queue_options.idle_wait = std::chrono::milliseconds(5);
  // Declared before the handler that points to it, so it is destroyed after that handler.
  db::DbWriteQueue queue(queue_options);
  db::DbOperationsHandlerOptions db_options;
  db_options.manager = queue_options.manager;
  db_options.queue = &queue;
  db::DbOperationsHandler database(db_options);
  const std::filesystem::path database_path = options.data_folder / "brenmoor.db";
  // The order matters: the tables are created only once the database has opened, and a failure of
  // either ends the run before an engine exists.
  if (!database.Initialize(database_path.string()).success || !db::DatabaseSchema::CreateAllTables()) {
    report.error = "the database in " + options.data_folder.string() + " did not open";
    return report;
  }

  // Shared with the engine, whose time therefore stands still until the loop below advances it.
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  CHEEngine::Options engine_options;
  engine_options.runtime = runtime;
  // A fixed seed gives the engine the same random numbers in each replay, so two runs can be
  // compared.
  engine_options.randomSeed = 1;
  engine_options.modelFolder = (options.data_folder / "che_ai").string();
  engine_options.database = &database;
  // Every alert row the decision side writes, in order, with the batch
  // being fed when it was written.
  std::atomic<int> current_batch{0};
  std::mutex alert_lock;
  std::vector<AlertSeen> alert_rows;
  // The callback only stores the row, under the lock, with the number of the batch being fed.
  // Printing is left to the replay's own thread, which keeps alert lines in step with the others.
  database.SetAlertRowObserver([&](const db::AlertRowChange& change) {
    std::lock_guard hold(alert_lock);
    alert_rows.push_back(AlertSeen{current_batch.load(), change.resolved, change.row});
  });
  std::size_t alerts_printed = 0;
  const auto print_alerts = [&] {
    std::lock_guard hold(alert_lock);
    for (; alerts_printed < alert_rows.size(); ++alerts_printed) {
      report.alerts.push_back(alert_rows[alerts_printed]);
      print(Describe(alert_rows[alerts_printed]));
    }
  };
  {
    // The inner block ends the engine's life before the alert observer is removed and the database
    // shut down, since the engine holds a pointer to that database.
    CHEEngine engine(engine_options);
    std::mutex seen_lock;
    std::vector<Brenmoor::CHE::ProposedEvent> seen;
    std::vector<Brenmoor::CHE::DecisionChange> changes;
    // The observers are installed before the engine starts, so results of the first batch are not
    // missed. They share one lock, and the loop takes the same lock to read what they stored.
    engine.SetProposalObserver([&](const Brenmoor::CHE::ProposedEvent& event) {
      std::lock_guard hold(seen_lock);
      seen.push_back(event);
    });
    engine.SetDecisionObserver([&](const Brenmoor::CHE::DecisionChange& change) {
      std::lock_guard hold(seen_lock);
      changes.push_back(change);
    });
    std::vector<StateSeen> states;  // under seen_lock
    if (options.trace_state_from > 0) {
      engine.SetStateTraceObserver([&](bool pattern_step, const Brenmoor::CHE::StateDetectionTrace& trace) {
        const int number = current_batch.load();
        if (number < options.trace_state_from || number > options.trace_state_to) return;
        // Per-item detections come far more often than pattern steps, so they are kept only when
        // the state changed.
        if (!pattern_step && trace.before == trace.after) return;
        std::lock_guard hold(seen_lock);
        states.push_back({number, pattern_step, trace});
      });
    }
    engine.Initialize(nullptr, &database);
    if (!engine.Start()) {
      report.error = "the engine did not start";
      database.Shutdown();
      return report;
    }

    std::map<std::string, std::int32_t> known_rows;
    // This and the next counter mark how far each growing list has been reported. With 5 proposals
    // stored and 3 reported, the next pass handles the last two.
    std::size_t reported = 0;
    std::size_t decided = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const int number = static_cast<int>(i + 1);
      // A copy, because taking out the SMART rows changes the batch and the caller's list is
      // const.
      Batch batch = batches[i];
      const std::vector<SmartReading> smart = TakeSmartRows(batch);
      brenmoor::TelemetrySnapshot snapshot;
      std::string unknown;
      if (!SnapshotOf(batch, snapshot, unknown)) {
        report.error = "batch " + std::to_string(number) + ": " + unknown;
        // Leaves the loop instead of returning, so the engine is still stopped, the database
        // closed and the totals printed.
        break;
      }
      const std::int64_t timestamp =
          std::chrono::duration_cast<std::chrono::nanoseconds>(runtime->SteadyNow().time_since_epoch()).count();
      // Worked out before the hand-over, because the engine may begin counting at once. With 100
      // items processed and 52 in this batch, the wait ends at 152. The items are counted in the
      // batch built from the snapshot, not in the recording's rows.
      const std::int64_t target =
          engine.ProcessedItems() + PipelineItems(brenmoor::service::BuildTelemetryBatch(snapshot, timestamp));
      // Set before the hand-over, so callbacks that fire during processing already see this
      // batch's number.
      current_batch.store(number);
      brenmoor::service::HandSnapshotToEngine(engine, snapshot, timestamp);
      // A training run the batch started must also be over: in the service a
      // run ends long before the next sample, so the next batch is scored by
      // the model it trained, in every replay alike.
      const bool drained = WaitUntil([&] { return engine.ProcessedItems() >= target; }) &&
                           WaitUntil([&] { return !engine.IsLstmTrainingRunPending(); });
      if (!drained) {
        report.error = "the engine did not process batch " + std::to_string(number) + " within 5 minutes";
        break;
      }
      // Asked after the batch is processed and before the clock moves, so the answer belongs to
      // the same second.
      if (std::find(options.bottleneck_requests.begin(), options.bottleneck_requests.end(), number) !=
          options.bottleneck_requests.end()) {
        print("batch " + std::to_string(number) + ": page asks /api/bottleneck: " + engine.GetBottlenecksJson());
      }
      for (const SmartReading& r : smart) {
        engine.ProcessSMARTData(r.drive, r.Value("reallocated_sectors"), r.Value("pending_sectors"),
                                r.Value("uncorrectable_errors"), r.Value("crc_errors"), r.Value("power_on_hours"),
                                r.Value("power_cycles"), r.Value("temperature"));
      }
      {
        std::lock_guard hold(seen_lock);
        for (; reported < seen.size(); ++reported) {
          report.proposals.push_back({number, seen[reported]});
          print("batch " + std::to_string(number) + ": proposal " + Describe(seen[reported]));
        }
        // States are moved into the report, so each is printed first and the list is emptied
        // afterwards. Proposals and decisions are copied and tracked by their counters instead.
        for (StateSeen& state : states) {
          print("batch " + std::to_string(state.batch) + ": " + Describe(state.pattern_step, state.trace));
          report.states.push_back(std::move(state));
        }
        states.clear();
        for (; decided < changes.size(); ++decided) {
          report.decisions.push_back({number, changes[decided]});
          print("batch " + std::to_string(number) + ": decision " + Describe(changes[decided]));
        }
      }
      print_alerts();
      std::vector<db::SeasonalBaselineRow> rows;
      // When the rows can't be read, this batch lists no seasonal writes and the replay goes on; a
      // later successful read picks up the changes.
      if (db::LoadSeasonalBaselines(database, rows).success) {
        for (const auto& row : rows) {
          const std::string key = CHEEngine::MakeSeasonalKey(row.component_type, row.hour_of_day, row.load_band);
          auto& count = known_rows[key];
          // A change is recognised by the sample count alone. A new key starts at 0, so a row with
          // 29 readings is reported when first seen, again at 30, and not while it stays at 30.
          // Rows already in the data folder appear after the first batch.
          if (count == row.sample_count) continue;
          count = row.sample_count;
          report.seasonal_writes.push_back({number, row});
          std::ostringstream line;
          line << "batch " << number << ": seasonal row " << key << " mean " << row.mean_temp << " C over "
               << row.sample_count << " readings";
          print(line.str());
        }
      }
      // With the default step, batch 1 is stamped with the starting time and batch 11 ten seconds
      // later. Moving the clock earlier would shift the time the checks above see.
      runtime->Advance(options.step);
      // The engine's expiry timer wakes on its own thread, at its own pace
      // behind the fake clock; the replay ends stale decisions itself after
      // each step, so a resolution is printed with the batch it belongs to.
      engine.ExpireStaleDecisions();
    }
    report.counted_samples = engine.GetStatistics().totalSamplesProcessed;
    engine.Stop();
    // Picks up alert rows written since the last pass, by the final expiry or while the engine
    // stopped. They carry the number of the last batch fed.
    print_alerts();
  }
  // The observer refers to local variables that are destroyed before the database handler, so it
  // is removed while they still exist.
  database.SetAlertRowObserver({});
  database.Shutdown();
  print("counted samples: " + std::to_string(report.counted_samples) + ", proposals: " +
        std::to_string(report.proposals.size()) + ", decisions: " + std::to_string(report.decisions.size()) +
        ", alert rows written: " + std::to_string(report.alerts.size()));
  return report;
}

}  // namespace brenmoor::tools::che_replay
