#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "Core/che/che_decision_records.h"
#include "Core/che/che_engine.h"
#include "Core/database/che_support_rows.h"

namespace brenmoor::tools::che_replay {

using Batch = Brenmoor::CHE::CHEEngine::TelemetryBatch;

struct Recording {
  std::vector<Batch> batches;
  std::string error;  // empty when every line was read
};

// Reads "batch,component_type,component_id,metric_name,value" lines; rows
// with the same batch number in a row form one batch. Blank lines, lines
// starting with '#' and a header line naming the columns are skipped. A
// malformed line stops the reading with an error naming its number.
Recording ReadRecording(std::istream& in);

// The hot-running case: CPU at 45 % load, one batch per second, whose
// temperature reads 60 C in the first 290 batches and 72 C from there to
// batch `batches`. The engine takes a temperature reading every tenth batch,
// so 29 readings of 60 C are followed by readings of 72 C.
std::vector<Batch> SeasonalScenario(int batches = 309);

// A stream of realistic batches (CPU, GPU, memory, disk, network and ten
// processes with four metrics each) that wobble a little.
std::vector<Batch> SyntheticBatches(int count);

struct SeasonalWrite {
  int batch = 0;  // 1-based number of the batch after which the row changed
  Brenmoor::Database::SeasonalBaselineRow row;
};

struct ProposalSeen {
  int batch = 0;
  Brenmoor::CHE::ProposedEvent event;
};

// A tier change of the decision manager: an early warning or alarm raised,
// escalated or resolved.
struct DecisionSeen {
  int batch = 0;
  Brenmoor::CHE::DecisionChange change;
};

// How a batch reaches the engine, as the service hands it over: the
// "Process" items of each program ("cpu_percent", "memory_mb" in MB,
// "disk_io") first go to the per-process check, then the batch is queued
// without its "SMART" rows; those (per drive: "reallocated_sectors",
// "pending_sectors", "uncorrectable_errors", "crc_errors", "power_on_hours",
// "power_cycles", "temperature") go to the SMART analysis once the batch
// has been processed, as the SMART thread would.
struct ReplayOptions {
  // The data folder of the run (database, model files); must exist.
  std::filesystem::path data_folder;
  // How far the injected clock moves after each batch.
  std::chrono::nanoseconds step = std::chrono::seconds(1);
  // Every line the replay prints; none: nothing printed.
  std::function<void(const std::string&)> print;
};

struct ReplayReport {
  std::vector<ProposalSeen> proposals;
  std::vector<DecisionSeen> decisions;
  std::vector<SeasonalWrite> seasonal_writes;
  std::int64_t counted_samples = 0;
  std::string error;  // empty when the engine ran
};

// Feeds the batches one at a time into a fresh engine over a database in the
// data folder, with a fake clock moved by `step` after each batch has been
// processed, and reports what the engine proposed and which seasonal rows it
// wrote.
ReplayReport Replay(const std::vector<Batch>& batches, const ReplayOptions& options);

std::string Describe(const Brenmoor::CHE::ProposedEvent& event);
// "raised early warning tier 1 id ... key ...: summary"
std::string Describe(const Brenmoor::CHE::DecisionChange& change);

}  // namespace brenmoor::tools::che_replay
