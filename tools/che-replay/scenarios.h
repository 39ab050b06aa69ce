#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/che-replay/replay.h"

namespace brenmoor::tools::che_replay {

// Recordings of a simulated desktop without a GPU, one batch per second,
// with the items of the service's feed: eight cores, 16 GiB of memory, one
// SATA drive, one network adapter and the ten busiest entries of its
// process list ("name#pid"), the idle entry of process id 0 among them.
// Every figure wanders the way a real one does (slow drifts, short bursts
// of work, sensor noise), drawn from a generator seeded with `seed`, so one
// seed always gives the same recording. The drive's SMART counters come
// every 300 s as "SMART" rows (see ReplayOptions). With a `step` other than
// a second, each recording is the one the collector polling every `step`
// would have taken of the same machine (see Paced), made as it is simulated.

// A quiet machine for `seconds`.
std::vector<Batch> QuietScenario(int seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then an unknown program, `program`, takes most
// of the CPU for `busy_seconds` while the CPU's temperature climbs.
std::vector<Batch> BusyProgramScenario(int quiet_seconds, int busy_seconds, const std::string& program,
                                       std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then the memory in use climbs steadily to 96 %
// over `climb_seconds` and stays there for `hold_seconds`.
std::vector<Batch> MemoryClimbScenario(int quiet_seconds, int climb_seconds, int hold_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then the drive's reallocated sector count climbs
// reading after reading for `failing_seconds`.
std::vector<Batch> FailingDriveScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// An ordinary day after `quiet_seconds`: 10 min later a heavy page takes two
// cores for a minute, 40 min later "make -j8" builds for 3 min, 90 min later
// the nightly backup reads the drive at 160 MB/s and writes 45 MB/s for
// 10 min; 30 quiet minutes end it.
std::vector<Batch> OrdinaryDayScenario(int quiet_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then 20 times the usual download traffic for
// `flood_seconds`, then 30 quiet minutes.
std::vector<Batch> NetworkFloodScenario(int quiet_seconds, int flood_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then the drive written flat out (480 MB/s) for
// `flood_seconds`, then 30 quiet minutes.
std::vector<Batch> DiskFloodScenario(int quiet_seconds, int flood_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then a game for `play_seconds`: the CPU at
// about 80 % with 10 s of about 95 % in every 40, the graphics card at 75 %;
// then 30 quiet minutes.
std::vector<Batch> GameScenario(int quiet_seconds, int play_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then a compressor ("xz") takes 93 % of the CPU
// and reads the drive at 120 MB/s for `busy_seconds`; then 30 quiet minutes.
std::vector<Batch> CompressorScenario(int quiet_seconds, int busy_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then a runaway program ("spinner") takes the
// whole CPU for `runaway_seconds`; `compiles_after` seconds into it another
// account's build shows its starved compilers in the process list. Then 30
// quiet minutes.
std::vector<Batch> RunawayAmongCompilesScenario(int quiet_seconds, int runaway_seconds, int compiles_after,
                                                std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then the cooler fails at the machine's usual
// load: the CPU's temperature climbs half a degree a minute for
// `failing_seconds`, to 95 C at most.
std::vector<Batch> FailingCoolerScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then `times` rounds of an unknown program
// ("spinloop") taking most of the CPU (about 99 % in all) for `on_seconds`
// and pausing for `off_seconds`; then 30 quiet minutes. One round of 40 s
// is a short burst, two of 20 s with 20 s between two bursts, fifteen of
// 40 s and 20 s an overload that keeps coming back.
std::vector<Batch> OnOffScenario(int quiet_seconds, int on_seconds, int off_seconds, int times, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// A recording of one batch a second as the collector would have taken it
// at a cycle of `step`, so every event keeps its length in time: batch i is
// taken at i x step, in the second that time falls in (a second repeated
// when the cycle is shorter, seconds left out when it is longer). Its
// readings are that second's, but the CPU's figures (overall, per core, per
// process) are the averages over the cycle, the seconds after the previous
// batch's up to its own, as the collector's counters measure them: a load
// of 40 s in a 60-s cycle reads as two thirds of it. A process of the
// batch's list that was not listed in a second of the cycle ran none of it;
// the list is ordered by the averaged figure, busiest first. The SMART rows
// of a second left out come with the next batch, and a repeated second's
// only once. At a cycle of one second the recording is unchanged.
std::vector<Batch> Paced(const std::vector<Batch>& per_second, std::chrono::nanoseconds step);

// Paced, one second at a time, for a recording too long to hold second by
// second (days of a machine polled once a minute): holds only the seconds
// of the current cycle's sums.
class Pacer {
 public:
  explicit Pacer(std::chrono::nanoseconds step);
  // The recording's next second.
  void Add(const Batch& second);
  // The batches complete so far, handed over once.
  std::vector<Batch> Take();

 private:
  std::chrono::nanoseconds step_;
  std::int64_t next_ = 0;     // the next batch's number (from 0)
  std::int64_t seconds_ = 0;  // the seconds added
  std::int64_t given_ = -1;   // the second of the last batch made
  // The CPU's figures summed over the seconds after `given_`, by row.
  std::map<std::string, double> sums_;
  std::int64_t summed_ = 0;  // how many seconds they hold
  std::vector<Batch::Item> smart_left_;
  std::vector<Batch> ready_;
};

// `quiet_seconds` of quiet, then "make -j8" builds for `build_seconds`; 20
// minutes after it a program takes about 90 % of the CPU for 10 minutes
// (the whole machine steady at some 90 %); then 30 quiet minutes.
std::vector<Batch> BuildThenSteadyLoadScenario(int quiet_seconds, int build_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then "make -j8" builds for `build_seconds`; then
// 30 quiet minutes.
std::vector<Batch> CompileScenario(int quiet_seconds, int build_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then shapes of load in slots of 40 minutes, each
// from the start of its slot: an unknown program ("spinloop") at about 99 %
// of the CPU for 10 minutes, for 40 s, and twice for 20 s with 20 s between;
// then "make -j8" for 70 s, 3, 4, 10 and 15 minutes.
std::vector<Batch> LoadShapesScenario(int quiet_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// `quiet_seconds` of quiet, then a program works for `healthy_seconds` with
// the cooler sound, and for `failing_seconds` more while the cooler fails:
// the CPU's temperature climbs a degree a minute above its usual one, to
// 105 C at most. The program's share of the CPU is one of `shares` (percent
// of the whole machine), a new one every two to three minutes; one share is
// a steady load, none leaves the machine idle.
std::vector<Batch> FailingCoolerUnderLoadScenario(int quiet_seconds, int healthy_seconds, int failing_seconds,
                                                  const std::vector<double>& shares, std::uint64_t seed,
    std::chrono::nanoseconds step = std::chrono::seconds(1));

// Probe: `count` programs of `share` % each for `busy_seconds`, beside a build
// ("full", "starved", "make" or "none").
std::vector<Batch> MixScenario(int quiet_seconds, int busy_seconds, double share, int count, const std::string& build,
                               std::uint64_t seed, std::chrono::nanoseconds step);

}  // namespace brenmoor::tools::che_replay
