#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "Core/service-engine/update/update_types.h"

// The JSON documents of the update routes and the update-event stream.

namespace brenmoor::service {

// "1.4.2+517" -> "1.4.2"; "+5" -> "".
std::string StripBuildSuffix(const std::string& version);
// {"channel":..,"timestampUnix":..,"components":[..]}.
std::string SerializeUpdatePlan(const Brenmoor::UpdatePlan& plan);
// The browser's word for a stage; "idle" for any unknown value.
const char* UpdateStageWord(Brenmoor::UpdateStage stage);
// {"stage":..,"message":..,"progress":..,"terminal":..,"timestamp":..[,"componentId":..]}.
std::string SerializeUpdateEvent(const Brenmoor::UpdateEvent& event);
// The snapshot a new update-event client starts with.
std::string SerializeUpdateSnapshot(const Brenmoor::InstalledVersions& installed, const Brenmoor::UpdatePlan& plan,
                                    std::chrono::system_clock::time_point now);
// The file's version as four dotted numbers; empty when it has none.
std::string GetFileVersionString(const std::filesystem::path& file);

}  // namespace brenmoor::service
