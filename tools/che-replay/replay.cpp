#include "tools/che-replay/replay.h"

#include <algorithm>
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
#include "Platform/runtime/fake_runtime.h"

namespace brenmoor::tools::che_replay {

using Brenmoor::CHE::CHEEngine;

namespace {

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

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
  int Value(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? 0 : static_cast<int>(found->second);
  }
};

// Splits the SMART rows off a batch, per drive in the order they came.
std::vector<SmartReading> TakeSmartRows(Batch& batch) {
  std::vector<SmartReading> readings;
  std::erase_if(batch.items, [&readings](const CHEEngine::TelemetryItem& item) {
    if (item.component_type != "SMART") return false;
    auto reading = std::find_if(readings.begin(), readings.end(),
                                [&item](const SmartReading& r) { return r.drive == item.component_id; });
    if (reading == readings.end()) reading = readings.insert(readings.end(), SmartReading{item.component_id, {}});
    reading->values[item.metric_name] = item.value;
    return true;
  });
  return readings;
}

// The per-process check of every program in the batch, as the service's
// feed makes it just before it queues the batch.
void CheckProcesses(CHEEngine& engine, const Batch& batch) {
  struct Figures {
    double cpu = 0.0;
    double memory = 0.0;
    double disk = 0.0;
  };
  std::vector<std::pair<std::string, Figures>> programs;
  for (const auto& item : batch.items) {
    if (item.component_type != "Process" || item.component_id.empty()) continue;
    auto program = std::find_if(programs.begin(), programs.end(),
                                [&item](const auto& entry) { return entry.first == item.component_id; });
    if (program == programs.end()) program = programs.insert(programs.end(), {item.component_id, Figures{}});
    if (item.metric_name == "cpu_percent") program->second.cpu = item.value;
    if (item.metric_name == "memory_mb") program->second.memory = item.value;
    if (item.metric_name == "disk_io") program->second.disk = item.value;
  }
  for (const auto& [name, figures] : programs) {
    engine.ProcessProcessData(name, "", figures.cpu, figures.memory, figures.disk, 0.0, 0.0);
  }
}

// The items of a batch that reach the pipeline: the worker drops those with
// an empty key text before it.
std::int64_t PipelineItems(const Batch& batch) {
  std::int64_t count = 0;
  for (const auto& item : batch.items) {
    if (!item.component_type.empty() && !item.component_id.empty() && !item.metric_name.empty()) ++count;
  }
  return count;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

Recording ReadRecording(std::istream& in) {
  Recording recording;
  std::string line;
  int number = 0;
  std::optional<std::string> current;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields = SplitFields(line);
    for (auto& field : fields) field = Trim(field);
    if (fields.size() == 5 && fields[0] == "batch") continue;
    if (fields.size() != 5) {
      recording.error = "line " + std::to_string(number) + ": expected 5 fields, found " + std::to_string(fields.size());
      return recording;
    }
    double value = 0.0;
    const std::string& text = fields[4];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
      recording.error = "line " + std::to_string(number) + ": value \"" + text + "\" is not a number";
      return recording;
    }
    if (!current || *current != fields[0]) {
      recording.batches.emplace_back();
      current = fields[0];
    }
    recording.batches.back().items.push_back({fields[1], fields[2], fields[3], value});
  }
  return recording;
}

std::vector<Batch> SeasonalScenario(int batches) {
  std::vector<Batch> result;
  for (int i = 1; i <= batches; ++i) {
    Batch batch;
    batch.items = {{"CPU", "CPU0", "utilization_percent", 45.0},
                   {"CPU", "CPU0", "temperature", i <= 290 ? 60.0 : 72.0}};
    result.push_back(std::move(batch));
  }
  return result;
}

std::vector<Batch> SyntheticBatches(int count) {
  std::vector<Batch> result;
  for (int cycle = 0; cycle < count; ++cycle) {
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
  text << change.change << " " << (change.tier == 2 ? "alarm" : "early warning") << " tier " << change.tier
       << " id " << change.alertId << " key " << change.proposalKey;
  if (!change.reason.empty()) text << " (" << change.reason << ")";
  text << ": " << change.event.summary;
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

ReplayReport Replay(const std::vector<Batch>& batches, const ReplayOptions& options) {
  ReplayReport report;
  const auto print = [&options](const std::string& line) {
    if (options.print) options.print(line);
  };

  namespace db = Brenmoor::Database;
  db::DbWriteQueueOptions queue_options;
  queue_options.manager = db::SQLiteManager::GetInstance();
  queue_options.start_delay = std::chrono::milliseconds(0);
  queue_options.job_pause = std::chrono::milliseconds(0);
  queue_options.idle_wait = std::chrono::milliseconds(5);
  db::DbWriteQueue queue(queue_options);
  db::DbOperationsHandlerOptions db_options;
  db_options.manager = queue_options.manager;
  db_options.queue = &queue;
  db::DbOperationsHandler database(db_options);
  const std::filesystem::path database_path = options.data_folder / "brenmoor.db";
  if (!database.Initialize(database_path.string()).success || !db::DatabaseSchema::CreateAllTables()) {
    report.error = "the database in " + options.data_folder.string() + " did not open";
    return report;
  }

  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  CHEEngine::Options engine_options;
  engine_options.runtime = runtime;
  engine_options.randomSeed = 1;
  engine_options.modelFolder = (options.data_folder / "che_ai").string();
  engine_options.database = &database;
  {
    CHEEngine engine(engine_options);
    std::mutex seen_lock;
    std::vector<Brenmoor::CHE::ProposedEvent> seen;
    std::vector<Brenmoor::CHE::DecisionChange> changes;
    engine.SetProposalObserver([&](const Brenmoor::CHE::ProposedEvent& event) {
      std::lock_guard hold(seen_lock);
      seen.push_back(event);
    });
    engine.SetDecisionObserver([&](const Brenmoor::CHE::DecisionChange& change) {
      std::lock_guard hold(seen_lock);
      changes.push_back(change);
    });
    engine.Initialize(nullptr, &database);
    if (!engine.Start()) {
      report.error = "the engine did not start";
      database.Shutdown();
      return report;
    }

    std::map<std::string, std::int32_t> known_rows;
    std::size_t reported = 0;
    std::size_t decided = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const int number = static_cast<int>(i + 1);
      Batch batch = batches[i];
      const std::vector<SmartReading> smart = TakeSmartRows(batch);
      CheckProcesses(engine, batch);
      const std::int64_t target = engine.ProcessedItems() + PipelineItems(batch);
      engine.ProcessTelemetryBatch(batch);
      // A training run the batch started must also be over: in the service a
      // run ends long before the next sample, so the next batch is scored by
      // the model it trained, in every replay alike.
      const bool drained = WaitUntil([&] { return engine.ProcessedItems() >= target; }) &&
                           WaitUntil([&] { return !engine.IsLstmTrainingRunPending(); });
      if (!drained) {
        report.error = "the engine did not process batch " + std::to_string(number) + " within 30 s";
        break;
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
        for (; decided < changes.size(); ++decided) {
          report.decisions.push_back({number, changes[decided]});
          print("batch " + std::to_string(number) + ": decision " + Describe(changes[decided]));
        }
      }
      std::vector<db::SeasonalBaselineRow> rows;
      if (db::LoadSeasonalBaselines(database, rows).success) {
        for (const auto& row : rows) {
          const std::string key = CHEEngine::MakeSeasonalKey(row.component_type, row.hour_of_day, row.load_band);
          auto& count = known_rows[key];
          if (count == row.sample_count) continue;
          count = row.sample_count;
          report.seasonal_writes.push_back({number, row});
          std::ostringstream line;
          line << "batch " << number << ": seasonal row " << key << " mean " << row.mean_temp << " C over "
               << row.sample_count << " readings";
          print(line.str());
        }
      }
      runtime->Advance(options.step);
    }
    report.counted_samples = engine.GetStatistics().totalSamplesProcessed;
    engine.Stop();
  }
  database.Shutdown();
  print("counted samples: " + std::to_string(report.counted_samples) + ", proposals: " +
        std::to_string(report.proposals.size()) + ", decisions: " + std::to_string(report.decisions.size()));
  return report;
}

}  // namespace brenmoor::tools::che_replay
