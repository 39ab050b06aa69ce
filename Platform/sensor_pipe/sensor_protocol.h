#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// What the service and its sibling sensor service say to each other over the
// sensor pipe. Both ends take these names from here, so a section cannot be
// renamed at one end alone.
//
// A request is one message: kBatchRequest or kShutdownRequest. The reply to
// kBatchRequest is one message with the six sections in kSectionTags order,
// each a tag followed by its content, one line feed between a content and
// the next tag. A content is empty (no sensors), kPlaceholder (a rate is not
// ready yet) or one compact JSON object {"Sensors":[...]}.

namespace brenmoor::platform::sensor_protocol {

// The sibling's program and the name of the pipe it serves.
inline constexpr const char* kLHMExecutableName = "BrenmoorLHMService";
inline constexpr const char* kLHMPipeName = "BrenmoorLHMService";

inline constexpr std::string_view kBatchRequest = "BATCH:ALL\n";
inline constexpr std::string_view kShutdownRequest = "SHUTDOWN\n";

// The largest reply the client reads in one go.
inline constexpr std::size_t kMaxReplyBytes = 65535;

inline constexpr std::size_t kSectionCount = 6;
// Between a section's content and the next tag.
inline constexpr char kSectionSeparator = '\n';
inline constexpr std::array<std::string_view, kSectionCount> kSectionTags = {
    "CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};

// The content of a section whose rate-based readings are not ready yet.
inline constexpr std::string_view kPlaceholder = "INITIALIZING";

}  // namespace brenmoor::platform::sensor_protocol
