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
#include "Core/database/alert.h"
#include "Core/database/che_support_rows.h"
#include "telemetry.pb.h"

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
// temperature reads 60 C in the first 650 batches and 72 C from there to
// batch `batches`. The engine counts a temperature reading every 10 s once
// it has followed the load for 360 s, the first at batch 362, so 29
// readings of 60 C are followed by readings of 72 C.
std::vector<Batch> SeasonalScenario(int batches = 660);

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

// An alert row the decision side wrote while batch `batch` was fed: raised
// or updated (`resolved` false), or resolved; a resolution carries the
// component, title and severity of the row it closed.
struct AlertSeen {
  int batch = 0;
  bool resolved = false;
  Brenmoor::Database::Alert row;
};

// The snapshot the collector would have sent for a batch of a recording, so
// that the batch reaches the engine through the service's own feed
// (HandSnapshotToEngine). Rows, by component type:
//   CPU      "Overall": utilization_percent, temperature, frequency, power;
//            "CoreN": usage
//   GPU      load_percent, temperature, memory_used, clock_speed, power
//   Memory   utilization_percent, available_mb, committed_mb, cached_mb
//   Disk     usage_percent, read_speed, write_speed, io_throughput, temperature
//   Network  throughput_mbps, upload_mbps, download_mbps, latency_ms
//   Process  id "name#pid" (the feed keys a process by its name; the pid is
//            split off), cpu_percent, memory_mb (MB), disk_io, net_io,
//            gpu_percent; an id without "#" may give its pid as a "pid" row
// The processes keep the order of their first rows, as the live list's
// order (busiest first) does. False, with `error` naming the row, for any
// other row. "SMART" rows are not part of a snapshot (see ReplayOptions).
bool SnapshotOf(const Batch& batch, brenmoor::TelemetrySnapshot& snapshot, std::string& error);

// How a batch reaches the engine, as the service hands it over: the batch's
// snapshot goes through the service's feed, every program to the
// per-process check and then the batch to the engine's queue; its "SMART"
// rows (per drive: "reallocated_sectors", "pending_sectors",
// "uncorrectable_errors", "crc_errors", "power_on_hours", "power_cycles",
// "temperature") go to the SMART analysis once the batch has been
// processed, as the SMART thread would.
struct ReplayOptions {
  // The data folder of the run (database, model files); must exist.
  std::filesystem::path data_folder;
  // How far the injected clock moves after each batch.
  std::chrono::nanoseconds step = std::chrono::seconds(1);
  // Every line the replay prints; none: nothing printed.
  std::function<void(const std::string&)> print;
  // Batches (1-based, both included) whose state detections are printed:
  // each pattern step's, with the names fed, the CPU history and the
  // candidates, and each per-item detection that changed the state. 0: none.
  int trace_state_from = 0;
  int trace_state_to = 0;
  // Batches (1-based) after which the page asks for /api/bottleneck, in the
  // same second as the batch: the engine's bottleneck document is made, as
  // the route makes it.
  std::vector<int> bottleneck_requests;
};

// A state detection of the traced batches (see ReplayOptions).
struct StateSeen {
  int batch = 0;
  bool pattern_step = false;
  Brenmoor::CHE::StateDetectionTrace trace;
};

struct ReplayReport {
  std::vector<ProposalSeen> proposals;
  std::vector<StateSeen> states;
  std::vector<DecisionSeen> decisions;
  std::vector<SeasonalWrite> seasonal_writes;
  std::vector<AlertSeen> alerts;
  std::int64_t counted_samples = 0;
  std::string error;  // empty when the engine ran
};

// Feeds the batches one at a time into a fresh engine over a database in the
// data folder, with a fake clock moved by `step` after each batch has been
// processed, and reports what the engine proposed, which seasonal rows it
// wrote and every alert row written ("batch N: alert <severity> <tier>
// <component>: <title>", "batch N: alert resolved <component>: <title>").
ReplayReport Replay(const std::vector<Batch>& batches, const ReplayOptions& options);

std::string Describe(const Brenmoor::CHE::ProposedEvent& event);
// "state pattern step cpu=... names=[cc1plus x8, make] ... WORKING -> COMPILING"
std::string Describe(bool pattern_step, const Brenmoor::CHE::StateDetectionTrace& trace);
std::string Describe(const AlertSeen& seen);
// "raised early warning tier 1 id ... key ...: summary"
std::string Describe(const Brenmoor::CHE::DecisionChange& change);

}  // namespace brenmoor::tools::che_replay
