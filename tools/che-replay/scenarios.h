#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/che-replay/replay.h"

namespace brenmoor::tools::che_replay {

// Recordings of a simulated desktop without a GPU, one batch per second,
// with the items and order of the service's feed: four cores, 16 GiB of
// memory, one SATA drive, one network adapter and its ten busiest programs.
// Every figure wanders the way a real one does (slow drifts, short bursts
// of work, sensor noise), drawn from a generator seeded with `seed`, so one
// seed always gives the same recording. The drive's SMART counters come
// every 300 s as "SMART" rows (see ReplayOptions).

// A quiet machine for `seconds`.
std::vector<Batch> QuietScenario(int seconds, std::uint64_t seed);

// `quiet_seconds` of quiet, then an unknown program, `program`, takes most
// of the CPU for `busy_seconds` while the CPU's temperature climbs.
std::vector<Batch> BusyProgramScenario(int quiet_seconds, int busy_seconds, const std::string& program,
                                       std::uint64_t seed);

// `quiet_seconds` of quiet, then the memory in use climbs steadily to 94 %
// over `climb_seconds` and stays there for `hold_seconds`.
std::vector<Batch> MemoryClimbScenario(int quiet_seconds, int climb_seconds, int hold_seconds, std::uint64_t seed);

// `quiet_seconds` of quiet, then the drive's reallocated sector count climbs
// reading after reading for `failing_seconds`.
std::vector<Batch> FailingDriveScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed);

}  // namespace brenmoor::tools::che_replay
