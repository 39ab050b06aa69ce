#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "LHMService/sensor-service/sensor_reading.h"
#include "Platform/sensor_pipe/sensor_protocol.h"

// The reply to "BATCH:ALL\n" as Platform/sensor_pipe/sensor_protocol.h lays
// it out:
//   CPU:<content>\nGPU:<content>\nMEMORY:...\nSTORAGE:...\nMOTHERBOARD:...\nBATTERY:<content>
// with each sensor of a JSON content as {"Hardware","Identifier","Name",
// "Type","Value"}.

namespace brenmoor::sensor_service {

using platform::sensor_protocol::kBatchRequest;
using platform::sensor_protocol::kMaxReplyBytes;
using platform::sensor_protocol::kSectionTags;
using platform::sensor_protocol::kShutdownRequest;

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
