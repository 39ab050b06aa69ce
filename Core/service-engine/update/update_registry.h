#pragma once

#include <chrono>
#include <map>
#include <string>

#include "Core/service-engine/update/update_types.h"
#include "Platform/registry/registry.h"

// The installed version of each updatable component and the time of the last
// update, in HKLM "SOFTWARE\Brenmoor" ("UpdatedAt") and its subkey
// "Components" (one string value per component). Other parts of the system
// read the same values directly, so the layout is fixed.

namespace Brenmoor {

// Fills `out` (cleared first); false only on a registry error other than a
// missing key or value.
bool ReadInstalledVersions(const brenmoor::platform::Registry& registry, InstalledVersions& out);
bool WriteInstalledVersion(const brenmoor::platform::Registry& registry, brenmoor::update::ComponentName name,
                           const std::string& version);
bool WriteInstalledVersions(const brenmoor::platform::Registry& registry,
                            const std::map<brenmoor::update::ComponentName, std::string>& versions);
// "UpdatedAt" = `now` as "2026-03-07T09:05:02.047Z" (milliseconds truncated).
bool WriteUpdatedAtNow(const brenmoor::platform::Registry& registry, std::chrono::system_clock::time_point now);

// The value name of a component; empty for numbers outside 1..7.
std::string ComponentValueName(int name);
// "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" of `time` in UTC, milliseconds truncated.
std::string FormatUpdatedAt(std::chrono::system_clock::time_point time);

}  // namespace Brenmoor
