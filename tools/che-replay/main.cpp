// Replays recorded or synthetic telemetry batches into the health engine,
// with a fake clock and a temporary data folder, and prints what it
// proposes and which seasonal rows it writes.
//
//   brenmoor-che-replay FILE.csv          batches from a recording
//   brenmoor-che-replay --seasonal        29 readings of 60 C, then 72 C, at 45 % load
//   brenmoor-che-replay --synthetic N     N realistic batches
//   brenmoor-che-replay --scenario NAME   a simulated machine, one batch per
//                                         clock step (--step-ms), its events
//                                         keeping their length in time:
//       quiet    8 h of a quiet desktop
//       day      3 h quiet, then an ordinary day: a heavy page for a minute,
//                make -j8 for 3 min, the nightly backup for 10 min
//       busy     3 h quiet, then an unknown program takes most of the CPU for 10 min
//       flood    3 h quiet, then 20 times the usual network traffic for 15 min
//       disk     3 h quiet, then the drive written flat out for 10 min
//       memory   3 h quiet, then the memory in use climbs to 96 % in 20 min
//       drive    3 h quiet, then the drive's reallocated sectors climb for 4 h
//       game     3 h quiet, then a game for 20 min: CPU about 80 % with 95 %
//                peaks, the graphics card at 75 %
//       compress 3 h quiet, then a compressor takes 93 % of the CPU and reads
//                120 MB/s for 10 min
//       runaway  3 h quiet, then a runaway program takes the CPU for 20 min;
//                after 5 min another account's build shows in the list
//       cooler   3 h quiet, then the cooler fails at the usual load (+0.5 C a
//                minute, to 95 C) for 2 h
//       build4, build10, build15
//                3 h quiet, then make -j8 for 4, 10 or 15 min; 20 min after
//                it a steady ~90 % load for 10 min; 30 quiet minutes
//       burst    3 h quiet, then an unknown program takes most of the CPU for 40 s
//       bursts   3 h quiet, then two such bursts of 20 s, 20 s apart
//       intermittent  3 h quiet, then such a program for 40 s and a pause of
//                20 s, again and again for 15 min
//       compileN 3 h quiet, then make -j8 for N seconds; 30 quiet minutes
//       shapes   3 h quiet, then in slots of 40 min: an unknown program at
//                ~99 % for 10 min, for 40 s, twice for 20 s 20 s apart; make
//                -j8 for 70 s, 3, 4, 10 and 15 min
//       cooler88, cooler99, cooler-changing
//                3 h quiet, then a program at ~88 %, at ~99 %, or changing
//                band every 2-3 min (about 40 to 97 %) for 30 min; then the
//                cooler fails (+1 C a minute, to 105 C) for an hour while it
//                goes on
// Options: --step-ms MS (clock step per batch, default 1000), --seed N (the
// scenario's noise, default 1), --quiet S (the quiet seconds before a
// scenario's event, default 3 h; the whole length of "quiet"),
// --trace-state FROM-TO (print the state detector's pattern-step detections
// of those batches: the names fed, the CPU history, the candidates and the
// state before and after), --ask-bottleneck N,M,... (after those batches,
// in the same second, ask for the engine's /api/bottleneck document as the
// page does), --paced (replay a recording of one batch a second as a
// service polling every --step-ms would have recorded the same machine, the
// CPU's figures averaged over each poll's interval as its counters are;
// without it, each batch of a recording is one poll whatever the step, and
// the machine runs slower or faster with the step; a scenario is always
// paced so). Besides its
// proposals the replay prints each
// decision (an early warning or alarm raised, escalated or resolved) and
// every alert row written:
//   batch N: alert <severity> <tier> <component>: <title>
//   batch N: alert resolved <component>: <title>
// --write FILE stores the recording as CSV instead of replaying it.

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Core/shared-utils/src/command_line/command_line.h"
#include "tools/che-replay/replay.h"
#include "tools/che-replay/scenarios.h"

namespace replay = brenmoor::tools::che_replay;

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-che-replay",
    "usage: brenmoor-che-replay [--step-ms MS] [--seed N] [--quiet S] [--trace-state FROM-TO]\n"
    "           [--ask-bottleneck N,M,...] [--paced]\n"
    "           (FILE.csv | --seasonal | --synthetic N | --scenario NAME) [--write FILE]\n"
    "       brenmoor-che-replay --help | --version\n"
    "Replays telemetry batches into the health engine with a fake clock and a\n"
    "temporary data folder, and prints its proposals, decisions and alert rows.\n"
    "  FILE.csv           batches from a recording\n"
    "  --seasonal         29 readings of 60 C, then 72 C, at 45 % load\n"
    "  --synthetic N      N realistic batches\n"
    "  --scenario NAME    a simulated machine: quiet, day, busy, flood, disk,\n"
    "                     memory, drive, game, compress, runaway, cooler, build4,\n"
    "                     build10, build15, compileN (N seconds), shapes, burst,\n"
    "                     bursts, intermittent, cooler88, cooler99 or\n"
    "                     cooler-changing; one batch per clock step, so its\n"
    "                     events keep their length in time at any step\n"
    "  --step-ms MS       clock step per batch, the collector's cycle (default 1000)\n"
    "  --seed N           the scenario's noise (default 1)\n"
    "  --quiet S          seconds of quiet machine before a scenario's event\n"
    "                     (default 3 hours; 8 hours for quiet)\n"
    "  --trace-state FROM-TO  print the state detector's inputs and choice at\n"
    "                     every pattern step of batches FROM to TO\n"
    "  --ask-bottleneck N,M,...  after those batches, in the same second, ask\n"
    "                     for the /api/bottleneck document as the page does\n"
    "  --paced            replay a recording of one batch a second as a poll\n"
    "                     every --step-ms would have recorded the same machine,\n"
    "                     the CPU's figures averaged over each poll's interval\n"
    "                     (a scenario is always so)\n"
    "  --write FILE       store the recording as CSV instead of replaying it\n"};

int Usage(const std::string& problem = {}) { return brenmoor::command_line::RefuseArguments(kProgram, problem); }

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  std::vector<replay::Batch> batches;
  replay::ReplayOptions options;
  bool have_input = false;
  std::string scenario;
  std::uint64_t seed = 1;
  int quiet_seconds = -1;  // the scenario's own
  std::string write_to;
  bool paced = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--step-ms" && i + 1 < argc) {
      const long long ms = std::atoll(argv[++i]);
      if (ms <= 0) return Usage("--step-ms needs a number of milliseconds above 0");
      options.step = std::chrono::milliseconds(ms);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--scenario" && i + 1 < argc) {
      scenario = argv[++i];
      have_input = true;
    } else if (arg == "--quiet" && i + 1 < argc) {
      quiet_seconds = std::atoi(argv[++i]);
      if (quiet_seconds < 0) return Usage();
    } else if (arg == "--trace-state" && i + 1 < argc) {
      // FROM-TO, batch numbers
      const std::string range = argv[++i];
      const auto dash = range.find('-');
      if (dash == std::string::npos) return Usage();
      options.trace_state_from = std::atoi(range.substr(0, dash).c_str());
      options.trace_state_to = std::atoi(range.substr(dash + 1).c_str());
      if (options.trace_state_from <= 0 || options.trace_state_to < options.trace_state_from) return Usage();
    } else if (arg == "--ask-bottleneck" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      for (std::string number; std::getline(list, number, ',');) {
        const int batch = std::atoi(number.c_str());
        if (batch <= 0) return Usage("--ask-bottleneck needs batch numbers above 0");
        options.bottleneck_requests.push_back(batch);
      }
    } else if (arg == "--paced") {
      paced = true;
    } else if (arg == "--write" && i + 1 < argc) {
      write_to = argv[++i];
    } else if (arg == "--seasonal") {
      batches = replay::SeasonalScenario();
      have_input = true;
    } else if (arg == "--synthetic" && i + 1 < argc) {
      const int count = std::atoi(argv[++i]);
      if (count <= 0) return Usage("--synthetic needs a count above 0");
      batches = replay::SyntheticBatches(count);
      have_input = true;
    } else if (!arg.empty() && arg[0] != '-') {
      std::ifstream file(arg);
      if (!file) {
        std::cerr << "cannot open " << arg << "\n";
        return 1;
      }
      replay::Recording recording = replay::ReadRecording(file);
      if (!recording.error.empty()) {
        std::cerr << arg << ": " << recording.error << "\n";
        return 1;
      }
      batches = std::move(recording.batches);
      have_input = true;
    } else {
      return Usage("unknown argument, or one without its value: " + arg);
    }
  }
  if (!have_input) return Usage("nothing to replay");
  if (!scenario.empty()) {
    constexpr int kHour = 3600;
    const int quiet = quiet_seconds >= 0 ? quiet_seconds : 3 * kHour;
    if (scenario == "quiet") {
      batches = replay::QuietScenario(quiet_seconds >= 0 ? quiet_seconds : 8 * kHour, seed, options.step);
    } else if (scenario == "day") {
      batches = replay::OrdinaryDayScenario(quiet, seed, options.step);
    } else if (scenario == "flood") {
      batches = replay::NetworkFloodScenario(quiet, 15 * 60, seed, options.step);
    } else if (scenario == "disk") {
      batches = replay::DiskFloodScenario(quiet, 10 * 60, seed, options.step);
    } else if (scenario == "busy") {
      batches = replay::BusyProgramScenario(quiet, 600, "spinloop", seed, options.step);
    } else if (scenario == "memory") {
      batches = replay::MemoryClimbScenario(quiet, 1200, 600, seed, options.step);
    } else if (scenario == "drive") {
      batches = replay::FailingDriveScenario(quiet, 4 * kHour, seed, options.step);
    } else if (scenario == "game") {
      batches = replay::GameScenario(quiet, 20 * 60, seed, options.step);
    } else if (scenario == "compress") {
      batches = replay::CompressorScenario(quiet, 10 * 60, seed, options.step);
    } else if (scenario == "runaway") {
      batches = replay::RunawayAmongCompilesScenario(quiet, 20 * 60, 5 * 60, seed, options.step);
    } else if (scenario == "cooler") {
      batches = replay::FailingCoolerScenario(quiet, 2 * kHour, seed, options.step);
    } else if (scenario == "build4" || scenario == "build10" || scenario == "build15") {
      const int minutes = std::atoi(scenario.c_str() + std::strlen("build"));
      batches = replay::BuildThenSteadyLoadScenario(quiet, minutes * 60, seed, options.step);
    } else if (scenario.rfind("compile", 0) == 0 && std::atoi(scenario.c_str() + std::strlen("compile")) > 0) {
      batches = replay::CompileScenario(quiet, std::atoi(scenario.c_str() + std::strlen("compile")), seed,
                                        options.step);
    } else if (scenario.rfind("mix-", 0) == 0) {
      // mix-SHARE-COUNT-BUILD[-MINUTES]
      double share = 0;
      int count = 0, minutes = 20;
      char build[16] = {0};
      if (std::sscanf(scenario.c_str(), "mix-%lf-%d-%15[a-z]-%d", &share, &count, build, &minutes) < 3 ||
          (std::strcmp(build, "full") != 0 && std::strcmp(build, "starved") != 0 &&
           std::strcmp(build, "make") != 0 && std::strcmp(build, "none") != 0)) {
        return Usage("bad mix scenario " + scenario + " (mix-SHARE-COUNT-full|starved|make|none[-MINUTES])");
      }
      batches = replay::MixScenario(quiet, minutes * 60, share, count, build, seed, options.step);
    } else if (scenario == "shapes") {
      batches = replay::LoadShapesScenario(quiet, seed, options.step);
    } else if (scenario == "burst") {
      batches = replay::OnOffScenario(quiet, 40, 0, 1, seed, options.step);
    } else if (scenario == "bursts") {
      batches = replay::OnOffScenario(quiet, 20, 20, 2, seed, options.step);
    } else if (scenario == "intermittent") {
      batches = replay::OnOffScenario(quiet, 40, 20, 15, seed, options.step);
    } else if (scenario == "cooler88") {
      batches = replay::FailingCoolerUnderLoadScenario(quiet, 30 * 60, kHour, {79.0}, seed, options.step);
    } else if (scenario == "cooler99") {
      batches = replay::FailingCoolerUnderLoadScenario(quiet, 30 * 60, kHour, {91.0}, seed, options.step);
    } else if (scenario == "cooler-changing") {
      batches = replay::FailingCoolerUnderLoadScenario(quiet, 30 * 60, kHour, {30.0, 45.0, 60.0, 75.0, 88.0}, seed, options.step);
    } else {
      return Usage("unknown scenario " + scenario);
    }
    // The machine is simulated second by second and polled once per cycle
    // as it goes: days of seconds are never held at once.
  }

  // A scenario is paced above already; a recording is paced only when asked.
  if (paced && scenario.empty()) batches = replay::Paced(batches, options.step);

  if (!write_to.empty()) {
    std::ofstream out(write_to);
    out << "batch,component_type,component_id,metric_name,value\n";
    out.precision(10);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      for (const auto& item : batches[i].items) {
        out << i + 1 << "," << item.component_type << "," << item.component_id << "," << item.metric_name << ","
            << item.value << "\n";
      }
    }
    if (!out) {
      std::cerr << "cannot write " << write_to << "\n";
      return 1;
    }
    return 0;
  }

  // Before any thread exists: the data folder of this run.
  const std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-che-replay-XXXXXX").string();
  std::string folder(pattern);
  if (mkdtemp(folder.data()) == nullptr) {
    std::cerr << "cannot create a temporary folder\n";
    return 1;
  }
  setenv("ProgramData", folder.c_str(), 1);
  options.data_folder = folder;
  options.print = [](const std::string& line) { std::cout << line << "\n"; };
  std::cout << "replaying " << batches.size() << " batches, data folder " << folder << "\n";
  const replay::ReplayReport report = replay::Replay(batches, options);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!report.error.empty()) {
    std::cerr << report.error << "\n";
    return 1;
  }
  return 0;
}
