#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "update_manifest.pb.h"

// The values the self-updater passes around: progress events, plans, results
// and installed versions, and the small text helpers its parts share.

namespace Brenmoor {

class LocalFeed;

enum class UpdateStage : std::int32_t {
  Idle = 0,
  Checking = 1,
  Downloading = 2,
  StoppingServices = 3,
  Preparing = 4,
  Applying = 5,
  RestartingServices = 6,
  Completed = 7,
  Failed = 8,
};

// One progress event of an update check or run.
struct UpdateEvent {
  UpdateStage stage = UpdateStage::Idle;
  std::string message;
  std::string componentId;  // label of the component; empty for the whole run
  double progress = 0.0;
  bool terminal = false;
  // System clock at creation, 100-ns ticks since 1970-01-01 UTC.
  std::int64_t timestamp = 0;
};

struct PlannedComponent {
  brenmoor::update::Component component;
  std::string installedVersion;
  std::filesystem::path packagePath;
};

struct UpdatePlan {
  brenmoor::update::Manifest manifest;
  std::vector<PlannedComponent> components;
  // The local feed folder the manifest was read from, held open so that the
  // run reads the packages from that very folder; null for a remote feed (or
  // a plan made elsewhere: the run then opens the feed itself).
  std::shared_ptr<const LocalFeed> localFeed;
};

enum class UpdateTrigger : std::int32_t { Manual = 1 };

struct UpdateResult {
  bool success = false;
  std::string message;
  std::vector<PlannedComponent> components;
};

struct InstalledVersions {
  std::unordered_map<brenmoor::update::ComponentName, std::string> versions;
  std::string updatedAt;
};

// UTF-8 and UTF-16 text; invalid input bytes become U+FFFD.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);
// Every byte through tolower in the C locale: only A-Z change.
std::string ToLowerAscii(std::string text);
bool StartsWithIgnoreCase(const std::string& text, const char* prefix);
// Lower-case hexadecimal, two digits per byte.
std::string ToHex(const std::string& bytes);
std::string ComponentNameToString(int name);
std::string ComponentLabel(const brenmoor::update::Component& component);
std::string AppendComponentLabel(const std::string& text, const std::string& label);
void RemovePathsQuietly(const std::vector<std::filesystem::path>& paths);

// "1.4.2+17": three dot-separated numbers and an optional build number.
struct ParsedVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::int32_t build = 0;
  std::string text;
  std::string core;  // up to the first '+'
};

ParsedVersion ParseVersion(const std::string& text);
// -1, 0 or 1 as `candidate` is older than, equal to or newer than `installed`.
int CompareVersions(const ParsedVersion& candidate, const ParsedVersion& installed);

}  // namespace Brenmoor
