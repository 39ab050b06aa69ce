/*
 * Keeps one process-wide, mutex-guarded list of name/value pairs and lays it over a fresh copy of
 * the current environment on each request.
 */
#include "LHMService/integration/child_environment.h"

#include <mutex>
#include <utility>

#include "Platform/process/process.h"

namespace brenmoor::hardware {
namespace {

struct RecordedValues {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> values;  // in recording order
};

RecordedValues& Recorded() {
  // Built on first call; the language makes that initialisation thread-safe, so the mutex exists
  // before anyone locks it.
  static RecordedValues recorded;
  return recorded;
}

}  // namespace

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> environment = platform::CurrentEnvironment();
  RecordedValues& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  for (const auto& [name, value] : recorded.values) {
    platform::SetEnvironmentValue(environment, name, value);
  }
  return environment;
}

void RecordChildEnvironmentValue(std::string_view name, std::string_view value) {
  RecordedValues& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  // Keeps names unique: recording TMP twice leaves one entry, in its first position, with the
  // second value.
  for (auto& entry : recorded.values) {
    if (entry.first == name) {
      entry.second = std::string(value);
      return;
    }
  }
  recorded.values.emplace_back(std::string(name), std::string(value));
}

}  // namespace brenmoor::hardware
