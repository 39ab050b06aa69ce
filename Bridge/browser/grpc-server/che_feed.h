#pragma once

#include <cstdint>

#include "Core/che/che_engine.h"
#include "telemetry.pb.h"

namespace brenmoor::service {

// The health engine's metric items of one snapshot, section by section
// (CPU, GPU, Memory, Disk, Network, Process), all with `timestamp`. The idle
// and interrupt entries of the process list (known by their fixed process
// ids) are left out: the engine neither learns nor judges them.
Brenmoor::CHE::CHEEngine::TelemetryBatch BuildTelemetryBatch(const brenmoor::TelemetrySnapshot& snapshot,
                                                             std::int64_t timestamp);

// What the service hands the engine for one snapshot, once per poll
// interval: every top process but the idle and interrupt entries to
// ProcessProcessData in list order, then the snapshot's batch to
// ProcessTelemetryBatch. The replay tool feeds its recordings through this
// too.
void HandSnapshotToEngine(Brenmoor::CHE::CHEEngine& engine, const brenmoor::TelemetrySnapshot& snapshot,
                          std::int64_t timestamp);

// Batches 1 to 10, every 10th up to 100 and every 50th after are logged.
bool ShouldLogBatchNumber(std::int32_t count);

}  // namespace brenmoor::service
