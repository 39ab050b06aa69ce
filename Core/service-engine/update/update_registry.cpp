/*
 * Stores and reads back component versions and the update time through a Registry that the caller
 * passes in. The writers get their keys from OpenOrCreate, which logs why a key could not be had,
 * so they simply return false after it. Reading creates nothing, takes a missing key as nothing
 * installed yet and drops values that are too long. No state is kept here between calls.
 */
#include "Core/service-engine/update/update_registry.h"

#include "Core/service-engine/update/update_types.h"

#include <ctime>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::Registry;
using brenmoor::platform::RegistryKey;
using brenmoor::platform::RegistryRoot;
using brenmoor::platform::RegistryStatus;

constexpr const char* kBaseKey = "SOFTWARE\\Brenmoor";
constexpr const char* kComponentsKey = "SOFTWARE\\Brenmoor\\Components";
// The values were sized for fixed UTF-16 buffers with their terminator;
// a longer one counts as absent.
constexpr std::size_t kUpdatedAtUnits = 127;
constexpr std::size_t kComponentUnits = 511;

// Length is counted in UTF-16 units, not bytes, to match the limits: a character above U+FFFF
// counts as two. With a limit of 127, a text of 127 units is returned and one of 128 gives
// nullopt. An empty value comes back as an empty string, which callers can tell from a missing
// one.
std::optional<std::string> ReadBounded(const RegistryKey& key, const std::string& name, std::size_t max_units) {
  std::optional<std::string> value = key.ReadString(name);
  if (!value) return std::nullopt;
  // One terminating NUL, if stored, is not part of the text.
  if (!value->empty() && value->back() == '\0') value->pop_back();
  if (Utf8ToWide(*value).size() > max_units) return std::nullopt;
  return value;
}

std::optional<RegistryKey> OpenOrCreate(const Registry& registry, const char* path, const char* what) {
  RegistryStatus why = RegistryStatus::Ok;
  std::optional<RegistryKey> key = registry.CreateKey(RegistryRoot::LocalMachine, path, &why);
  if (!key) BRENMOOR_LOG(ServiceEngine, Error, std::string(what) + brenmoor::platform::ToString(why));
  return key;
}

std::optional<RegistryKey> OpenOrCreateBaseKey(const Registry& registry) {
  return OpenOrCreate(registry, kBaseKey, "Failed to open Brenmoor registry key: ");
}

std::optional<RegistryKey> OpenOrCreateComponentsKey(const Registry& registry) {
  // The base key comes first, so trouble there is logged as a base key failure and the subkey is
  // not tried. The returned key is a temporary, dropped once the condition is evaluated.
  if (!OpenOrCreateBaseKey(registry)) return std::nullopt;
  return OpenOrCreate(registry, kComponentsKey, "Failed to open Brenmoor registry components key: ");
}

bool SetVersionValue(RegistryKey& key, const std::string& value_name, const std::string& version) {
  const RegistryStatus status = key.WriteValue(value_name, version);
  if (status == RegistryStatus::Ok) return true;
  BRENMOOR_LOG(ServiceEngine, Error,
               "Failed to write registry value '" + value_name + "' (" + brenmoor::platform::ToString(status) + ").");
  return false;
}

}  // namespace

std::string ComponentValueName(int name) {
  // The same names as everywhere else, but an unknown component has no value.
  const std::string known = ComponentNameToString(name);
  // Relies on the exact fallback text of ComponentNameToString; change the two together.
  return known == "UNKNOWN" ? std::string() : known;
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point time) {
  // Counts 100 ns ticks, so 10,000,000 make a second and 10,000 a millisecond. A remainder of
  // 479,999 ticks divides to 47 and prints as .047.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
  const int millis = static_cast<int>((ticks % 10'000'000) / 10'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

bool ReadInstalledVersions(const Registry& registry, InstalledVersions& out) {
  out.versions.clear();
  out.updatedAt.clear();
  RegistryStatus why = RegistryStatus::Ok;
  std::optional<RegistryKey> base = registry.OpenKey(RegistryRoot::LocalMachine, kBaseKey, &why);
  if (!base) {
    // Without the base key there is nothing to read, so the cleared output is the correct answer
    // and not an error.
    if (why == RegistryStatus::NotFound) return true;
    BRENMOOR_LOG(ServiceEngine, Error, std::string("Failed to open Brenmoor registry: ") + brenmoor::platform::ToString(why));
    return false;
  }
  if (auto updated = ReadBounded(*base, "UpdatedAt", kUpdatedAtUnits)) out.updatedAt = *updated;

  std::optional<RegistryKey> components = registry.OpenKey(RegistryRoot::LocalMachine, kComponentsKey, &why);
  if (!components) {
    // updatedAt may already be filled here; a missing subkey just leaves the version map empty.
    if (why == RegistryStatus::NotFound) return true;
    BRENMOOR_LOG(ServiceEngine, Error, std::string("Failed to open components subkey: ") + brenmoor::platform::ToString(why));
    return false;
  }
  // The bounds mirror the cases of ComponentNameToString, so a new component needs both changed. A
  // component without a usable value gets no map entry, not an empty one.
  for (int number = 1; number <= 7; ++number) {
    if (auto version = ReadBounded(*components, ComponentValueName(number), kComponentUnits)) {
      out.versions[static_cast<brenmoor::update::ComponentName>(number)] = *version;
    }
  }
  return true;
}

bool WriteInstalledVersion(const Registry& registry, brenmoor::update::ComponentName name, const std::string& version) {
  std::optional<RegistryKey> key = OpenOrCreateComponentsKey(registry);
  if (!key) return false;
  const std::string value_name = ComponentValueName(name);
  // Checked after the keys are opened, so an unknown component can still leave the keys created.
  // Here it is a failure, while WriteInstalledVersions skips it.
  if (value_name.empty()) return false;
  return SetVersionValue(*key, value_name, version);
}

bool WriteInstalledVersions(const Registry& registry,
                            const std::map<brenmoor::update::ComponentName, std::string>& versions) {
  // Returns before any key is opened, so an empty map leaves the registry untouched.
  if (versions.empty()) return true;
  std::optional<RegistryKey> key = OpenOrCreateComponentsKey(registry);
  if (!key) return false;
  bool all_written = true;
  for (const auto& [name, version] : versions) {
    const std::string value_name = ComponentValueName(name);
    if (value_name.empty()) continue;
    // The write stands left of && so that it still runs after an earlier failure; swapped round,
    // the first failure would stop the remaining writes.
    all_written = SetVersionValue(*key, value_name, version) && all_written;
  }
  return all_written;
}

bool WriteUpdatedAtNow(const Registry& registry, std::chrono::system_clock::time_point now) {
  std::optional<RegistryKey> key = OpenOrCreateBaseKey(registry);
  if (!key) return false;
  const RegistryStatus status = key->WriteValue("UpdatedAt", FormatUpdatedAt(now));
  if (status == RegistryStatus::Ok) return true;
  BRENMOOR_LOG(ServiceEngine, Error,
               std::string("Failed to write UpdatedAt registry value (") + brenmoor::platform::ToString(status) + ").");
  return false;
}

}  // namespace Brenmoor
