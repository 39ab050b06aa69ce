#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/payloads.h"

// What the fleet's reports say about one hardware bucket: per usage state and
// per measured quantity, the level similar machines usually sit at, the peak
// they usually reach, and the warning and critical levels drawn from those.
// The priors and the advice answers are both built from these figures.

namespace brenmoor::cloud {

enum class Quantity { kCpu, kGpu, kRam, kCpuTemp, kDisk, kNet };

struct FleetFigure {
  std::string state;
  Quantity quantity = Quantity::kCpu;
  // Percentiles over the machines, each weighing one, but a network's
  // newcomers (machines whose first hour in the bucket is less than two
  // days back: standing takes the first day) weigh together at most as
  // much as the settled machines of all the other networks, or 60 less
  // that when it is more. k newcomers, whatever their networks, add at most
  // k machines' weight, take weight only from newcomers of their own
  // networks and at most k in all, and leave every settled machine at one:
  // they move a percentile by at most k places of one machine.
  double typical = 0;  // median of the rollups' middle values
  double peak = 0;     // 90th percentile of the rollups' 95th percentiles
  double warn = 0;
  double crit = 0;
  std::int64_t samples = 0;   // samples behind the rollups used
  std::int64_t rollups = 0;
  std::int64_t machines = 0;  // distinct machine ids among them
};

// `now_ms`: the backend's clock, which tells newcomers from settled machines.
std::vector<FleetFigure> ComputeFleetFigures(const std::vector<Rollup>& rollups, std::int64_t now_ms);

// The answer to a priors request: "thresholds" in the engine's own
// component and metric names, "known_processes" per state, "ttl_s".
Json::Value BuildPriorsAnswer(const std::string& bucket_key, int days, const std::vector<FleetFigure>& figures,
                              const std::vector<KnownProcess>& processes, std::int64_t ttl_s);

// Which quantity an advice request's component and metric speak of; empty
// when the fleet does not report it (a GPU temperature, for example).
std::optional<Quantity> QuantityOfSignal(const std::string& component, const std::string& metric);

// The answer to an advice request: the recommended action in English and
// Greek and the fleet's tuned thresholds when the fleet has reported the
// signal's quantity in that state, else an answer without advice texts, so
// that the machine keeps its own texts.
Json::Value BuildAdviceAnswer(const AdviceRequest& request, const std::vector<FleetFigure>& figures,
                              std::int64_t cache_ttl_s);

}  // namespace brenmoor::cloud
