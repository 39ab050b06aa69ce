#include "CloudBackend/fleet_answers.h"

#include "CloudBackend/store_sql.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace brenmoor::cloud {
namespace {

struct QuantityInfo {
  Quantity quantity;
  std::size_t middle;  // the rollup member that gives the typical level
  std::size_t high;    // the rollup member that gives the peak
  double ceiling;      // no threshold above this; infinity when unbounded
  bool zero_is_unknown;  // a machine without the sensor reports 0
};

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

constexpr std::array<QuantityInfo, 6> kQuantities = {{
    {Quantity::kCpu, kCpuP50, kCpuP95, 100.0, false},
    {Quantity::kGpu, kGpuP50, kGpuP95, 100.0, false},
    {Quantity::kRam, kRamP50, kRamP95, 100.0, false},
    {Quantity::kCpuTemp, kCpuTempP50, kCpuTempP95, 110.0, true},
    // The machines send one disk and one network figure, the 95th percentile.
    {Quantity::kDisk, kDiskReadP95, kDiskReadP95, kUnbounded, false},
    {Quantity::kNet, kNetUpP95, kNetUpP95, kUnbounded, false},
}};

// The engine's names for each quantity's thresholds. Both spellings of a
// metric are sent because the engine asks by one and seeds by the other.
struct EngineName {
  Quantity quantity;
  const char* component;
  const char* metric;
};
constexpr std::array<EngineName, 6> kEngineNames = {{
    {Quantity::kCpu, "CPU", "utilization"},
    {Quantity::kCpu, "CPU", "utilization_percent"},
    {Quantity::kCpuTemp, "CPU", "temperature"},
    {Quantity::kGpu, "GPU", "utilization"},
    {Quantity::kRam, "Memory", "usage_percent"},
    {Quantity::kRam, "Memory", "utilization_percent"},
}};

// How long a counted machine stays a newcomer: standing takes a day from a
// machine's first hour in the bucket (store_sql.h), and a machine whose first
// hour lies this far back has stood a day past the earliest it could earn it.
constexpr std::int64_t kSettledAfterMs = (std::int64_t{sql::kEstablishedSpanHours} + 24) * 3600000;

// A bucket this heavy or lighter gets the plain percentiles of its machines.
constexpr double kSmallBucket = 60;

// What a network's newcomers weigh together at most: as much as the settled
// machines of all the other networks, or kSmallBucket less that when it is
// more, so that a bucket of up to kSmallBucket machines is weighed plainly.
// A settled machine weighs one, whatever its network: an office behind one
// address, beside a few home machines or over two address families, is the
// machines it has, and nothing either sends tells it from a network that
// made its ids up. What does tell them apart is time: a network that
// brings many ids at once can weigh no more than the rest of the bucket
// while they are new, and a newcomer can take weight from no settled
// machine, nor raise another network's cap, so that k newcomers move the
// figures by at most k machines' worth wherever they come from.
double NewcomerCap(std::size_t settled_of_others) {
  const double others = static_cast<double>(settled_of_others);
  return std::max(others, kSmallBucket - others);
}

struct Weighted {
  double value;
  double weight;
};

// Nearest rank without interpolation over weights: the value whose span of
// weight holds the position q x (W - w), W being the weight of all and w
// that of the heaviest. With every weight the same this is the element
// floor((n - 1) q), as the machines compute their own percentiles, also
// in a bucket of one network's newcomers cut below their number. A network
// that splits its weight among many ids moves no position but its own.
double WeightedPercentile(std::vector<Weighted> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end(), [](const Weighted& a, const Weighted& b) { return a.value < b.value; });
  double total = 0;
  double heaviest = 0;
  for (const Weighted& item : values) {
    total += item.weight;
    heaviest = std::max(heaviest, item.weight);
  }
  const double position = q * std::max(total - heaviest, 0.0);
  // Weights of a network share one fraction; their sums may fall a hair
  // short of a position they meet exactly.
  const double slack = 1e-9 * std::max(total, 1.0);
  double start = 0;
  double found = values.front().value;
  for (const Weighted& item : values) {
    if (start > position + slack) break;
    found = item.value;
    start += item.weight;
  }
  return found;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string OneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

struct Words {
  const char* label_en;
  const char* label_el;
  const char* unit;
  const char* action_en;
  const char* action_el;
};

// Plain texts without quotes or backslashes: the machines read them raw.
Words WordsFor(Quantity quantity) {
  switch (quantity) {
    case Quantity::kCpu:
      return {"CPU usage", "Η χρήση του επεξεργαστή", "%",
              "Check which program keeps the processor busy and close it if you do not need it.",
              "Ελέγξτε ποιο πρόγραμμα απασχολεί τον επεξεργαστή και κλείστε το αν δεν το χρειάζεστε."};
    case Quantity::kGpu:
      return {"GPU usage", "Η χρήση της κάρτας γραφικών", "%",
              "Check which program uses the graphics card; lower its graphics settings or close it.",
              "Ελέγξτε ποιο πρόγραμμα χρησιμοποιεί την κάρτα γραφικών· μειώστε τις ρυθμίσεις γραφικών του ή "
              "κλείστε το."};
    case Quantity::kRam:
      return {"Memory usage", "Η χρήση μνήμης", "%",
              "Close programs or browser tabs you do not need to free memory.",
              "Κλείστε προγράμματα ή καρτέλες του προγράμματος περιήγησης που δεν χρειάζεστε, για να "
              "ελευθερωθεί μνήμη."};
    case Quantity::kCpuTemp:
      return {"CPU temperature", "Η θερμοκρασία του επεξεργαστή", " °C",
              "Make sure the vents are clear and the fans spin; clean out dust if needed.",
              "Βεβαιωθείτε ότι οι αεραγωγοί είναι ελεύθεροι και ότι οι ανεμιστήρες γυρίζουν· καθαρίστε τη "
              "σκόνη αν χρειάζεται."};
    case Quantity::kDisk:
      return {"Disk activity", "Η δραστηριότητα του δίσκου", " MB/s",
              "Check which program reads or writes the disk heavily; let backups and updates finish.",
              "Ελέγξτε ποιο πρόγραμμα διαβάζει ή γράφει έντονα στον δίσκο· αφήστε τα αντίγραφα ασφαλείας και "
              "τις ενημερώσεις να ολοκληρωθούν."};
    case Quantity::kNet:
      return {"Network traffic", "Η κίνηση δικτύου", " MB/s",
              "Check which program uses the network heavily; pause large downloads or uploads.",
              "Ελέγξτε ποιο πρόγραμμα χρησιμοποιεί έντονα το δίκτυο· σταματήστε προσωρινά μεγάλες λήψεις ή "
              "αποστολές."};
  }
  return {"", "", "", "", ""};
}

std::string StateInGreek(const std::string& state) {
  if (state == "Working") return "σε εργασία";
  if (state == "Gaming") return "σε παιχνίδι";
  if (state == "Conferencing") return "σε τηλεδιάσκεψη";
  return "σε αδράνεια";
}

std::string StateInEnglish(const std::string& state) {
  if (state == "Working") return "working";
  if (state == "Gaming") return "gaming";
  if (state == "Conferencing") return "in a call";
  return "idle";
}

}  // namespace

std::vector<FleetFigure> ComputeFleetFigures(const std::vector<Rollup>& rollups, std::int64_t now_ms) {
  std::map<std::string, std::vector<const Rollup*>> by_state;
  for (const Rollup& rollup : rollups) by_state[rollup.state].push_back(&rollup);

  std::vector<FleetFigure> figures;
  for (const auto& [state, members] : by_state) {
    // Each rollup's network: the one it came from, or one of its own when
    // that is not known.
    std::vector<std::size_t> network_of(members.size());
    std::vector<bool> settled(members.size());
    std::unordered_map<std::string, std::size_t> index_of_network;
    std::size_t networks = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      settled[i] = now_ms - members[i]->standing_since_ms >= kSettledAfterMs;
      const std::string& network = members[i]->network;
      if (network.empty()) {
        network_of[i] = networks++;
        continue;
      }
      const auto [found, added] = index_of_network.try_emplace(network, networks);
      if (added) ++networks;
      network_of[i] = found->second;
    }
    for (const QuantityInfo& info : kQuantities) {
      std::vector<std::size_t> used;
      used.reserve(members.size());
      std::vector<std::size_t> settled_of_network(networks, 0);
      std::vector<std::size_t> newcomers_of_network(networks, 0);
      std::size_t settled_in_all = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (info.zero_is_unknown && members[i]->values[info.high] <= 0) continue;
        used.push_back(i);
        if (settled[i]) {
          ++settled_of_network[network_of[i]];
          ++settled_in_all;
        } else {
          ++newcomers_of_network[network_of[i]];
        }
      }
      if (used.empty()) continue;

      std::vector<Weighted> middles;
      std::vector<Weighted> highs;
      middles.reserve(used.size());
      highs.reserve(used.size());
      std::set<std::string> machines;
      std::int64_t samples = 0;
      for (const std::size_t i : used) {
        const Rollup* rollup = members[i];
        const std::size_t network = network_of[i];
        const double weight =
            settled[i] ? 1.0
                       : std::min(1.0, NewcomerCap(settled_in_all - settled_of_network[network]) /
                                           static_cast<double>(newcomers_of_network[network]));
        middles.push_back({rollup->values[info.middle], weight});
        highs.push_back({rollup->values[info.high], weight});
        machines.insert(rollup->machine_hash);
        // Saturating: rows stored before counts were bounded may hold any
        // count, and the sum must still not wrap.
        const std::int64_t count = std::max<std::int64_t>(rollup->sample_count, 0);
        samples = count > std::numeric_limits<std::int64_t>::max() - samples
                      ? std::numeric_limits<std::int64_t>::max()
                      : samples + count;
      }
      FleetFigure figure;
      figure.state = state;
      figure.quantity = info.quantity;
      figure.typical = WeightedPercentile(std::move(middles), 0.5);
      figure.peak = WeightedPercentile(std::move(highs), 0.9);
      // Warn where similar machines seldom go; the critical level lies half
      // the fleet's usual swing above that, and never below it.
      const double swing = std::max(figure.peak - figure.typical, 0.0);
      figure.warn = std::min(figure.peak, info.ceiling);
      figure.crit = std::min(std::max(figure.peak + swing / 2, figure.warn), info.ceiling);
      figure.samples = samples;
      figure.rollups = static_cast<std::int64_t>(used.size());
      figure.machines = static_cast<std::int64_t>(machines.size());
      figures.push_back(std::move(figure));
    }
  }
  return figures;
}

Json::Value BuildPriorsAnswer(const std::string& bucket_key, int days, const std::vector<FleetFigure>& figures,
                              const std::vector<KnownProcess>& processes, std::int64_t ttl_s) {
  Json::Value answer(Json::objectValue);
  answer["bucket_key"] = bucket_key;
  answer["days"] = days;
  answer["ttl_s"] = static_cast<Json::Int64>(ttl_s);

  Json::Value thresholds(Json::arrayValue);
  std::set<std::string> machines_seen;
  for (const FleetFigure& figure : figures) {
    for (const EngineName& name : kEngineNames) {
      if (name.quantity != figure.quantity) continue;
      Json::Value prior(Json::objectValue);
      prior["component"] = name.component;
      prior["metric"] = name.metric;
      prior["state"] = figure.state;
      prior["warn"] = figure.warn;
      prior["crit"] = figure.crit;
      // The engine reads the count as a 32-bit number.
      prior["n"] = static_cast<Json::Int>(std::min<std::int64_t>(figure.samples, std::numeric_limits<int>::max()));
      prior["machines"] = static_cast<Json::Int64>(figure.machines);
      thresholds.append(std::move(prior));
    }
  }
  answer["thresholds"] = std::move(thresholds);

  Json::Value known(Json::objectValue);
  for (const KnownProcess& process : processes) {
    Json::Value entry(Json::objectValue);
    entry["executable"] = process.executable;
    entry["reports"] = static_cast<Json::Int64>(process.reports);
    entry["support"] = static_cast<Json::Int64>(process.support);
    known[process.state].append(std::move(entry));
  }
  answer["known_processes"] = std::move(known);
  return answer;
}

std::optional<Quantity> QuantityOfSignal(const std::string& component, const std::string& metric) {
  const std::string c = Lower(component);
  const std::string m = Lower(metric);
  if (m == "cpu_usage") return Quantity::kCpu;
  if (m == "gpu_usage") return Quantity::kGpu;
  if (m == "memory_usage") return Quantity::kRam;
  if (m == "disk_io") return Quantity::kDisk;
  if (m == "nic_throughput") return Quantity::kNet;
  const bool usage = m == "utilization" || m == "utilization_percent" || m == "usage" || m == "usage_percent";
  if (c == "cpu" && usage) return Quantity::kCpu;
  if (c == "gpu" && usage) return Quantity::kGpu;
  if ((c == "memory" || c == "ram") && usage) return Quantity::kRam;
  if (c == "cpu" && (m == "temperature" || m == "temp" || m == "cpu_temp")) return Quantity::kCpuTemp;
  return std::nullopt;
}

Json::Value BuildAdviceAnswer(const AdviceRequest& request, const std::vector<FleetFigure>& figures,
                              std::int64_t cache_ttl_s) {
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;
  const std::optional<Quantity> quantity = QuantityOfSignal(request.component, request.metric);
  const FleetFigure* figure = nullptr;
  if (quantity) {
    for (const FleetFigure& candidate : figures) {
      if (candidate.quantity == *quantity && candidate.state == request.state) figure = &candidate;
    }
  }
  if (!figure) {
    answer["fleet_machines"] = 0;
    return answer;
  }

  const Words words = WordsFor(*quantity);
  const std::string value = OneDecimal(request.value) + words.unit;
  const std::string peak = OneDecimal(figure->peak) + words.unit;
  const std::string typical = OneDecimal(figure->typical) + words.unit;
  const std::string machines = std::to_string(figure->machines);
  std::string en = std::string(words.label_en) + " is " + value + " while " + StateInEnglish(request.state) +
                   ". Similar machines (" + machines + ") usually sit at " + typical + " and peak at " + peak +
                   " in this state. ";
  std::string el = std::string(words.label_el) + " είναι " + value + " " + StateInGreek(request.state) +
                   ". Παρόμοια μηχανήματα (" + machines + ") βρίσκονται συνήθως στο " + typical +
                   " και φτάνουν έως το " + peak + " σε αυτή την κατάσταση. ";
  if (request.value > figure->warn) {
    en += words.action_en;
    el += words.action_el;
  } else {
    en += "Similar machines reach this level too; no action is needed unless it persists.";
    el += "Παρόμοια μηχανήματα φτάνουν κι αυτά σε αυτό το επίπεδο· δεν χρειάζεται κάτι, εκτός αν επιμένει.";
  }
  answer["recommended_action_en"] = en;
  answer["recommended_action_el"] = el;
  answer["cache_ttl_s"] = static_cast<Json::Int64>(cache_ttl_s);
  Json::Value tuned(Json::objectValue);
  tuned["warn"] = figure->warn;
  tuned["crit"] = figure->crit;
  answer["tuned_thresholds"] = std::move(tuned);
  answer["fleet_machines"] = static_cast<Json::Int64>(figure->machines);
  return answer;
}

}  // namespace brenmoor::cloud
