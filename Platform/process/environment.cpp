#include <unistd.h>

#include <algorithm>

#include "Platform/process/process.h"

extern char** environ;

namespace brenmoor::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return environment;
}

void SetEnvironmentValue(std::vector<std::string>& environment, std::string_view name,
                         std::string_view value) {
  std::string prefix(name);
  prefix += '=';
  // A program reads the first entry of a name, so drop every old one rather
  // than leave a stale duplicate behind the new value.
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [&prefix](const std::string& entry) { return entry.starts_with(prefix); }),
                    environment.end());
  environment.push_back(prefix + std::string(value));
}

}  // namespace brenmoor::platform
