#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "LHMService/sensor-service/sensor_reading.h"

// The reply to "BATCH:ALL\n": the six sections in order, each a tag followed
// by its content, one line feed between a content and the next tag:
//   CPU:<content>\nGPU:<content>\nMEMORY:...\nSTORAGE:...\nMOTHERBOARD:...\nBATTERY:<content>
// A content is empty (no sensors), "INITIALIZING" (a rate is not ready yet)
// or one compact JSON object {"Sensors":[{"Hardware","Identifier","Name",
// "Type","Value"}, ...]}.

namespace brenmoor::sensor_service {

inline constexpr std::string_view kBatchRequest = "BATCH:ALL\n";
inline constexpr std::string_view kShutdownRequest = "SHUTDOWN\n";

// The largest reply the client reads in one go.
inline constexpr std::size_t kMaxReplyBytes = 65535;

inline constexpr std::array<std::string_view, kSectionCount> kSectionTags = {
    "CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};

struct Reply {
  std::string text;
  std::size_t dropped = 0;  // sensors left out (non-finite or over the limit)
};

// Renders one round. The client finds each tag by its first occurrence in
// the whole reply, so a tag text inside a sensor's texts ("GPU:" in a name)
// is written with its colon escaped as \u003a, which reads back as the same
// text. Sensors with a value that is not a finite number are left out. When
// the reply would exceed `limit` bytes, whole sensors are left out, always
// the last one of the section that has most, until it fits: a reply is never
// cut inside a section.
Reply BuildReply(const SensorReport& report, std::size_t limit = kMaxReplyBytes);

}  // namespace brenmoor::sensor_service
