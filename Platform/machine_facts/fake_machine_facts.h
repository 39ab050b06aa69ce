/*
 * Answers machine-fact queries from two public members that a test fills directly; a change shows
 * at the next call, and a BIOS name not in the map reads as absent.
 */
#pragma once

#include <map>

#include "Platform/machine_facts/machine_facts.h"

namespace brenmoor::platform {

// Facts set by the test.
class FakeMachineFacts final : public MachineFacts {
 public:
  std::vector<DisplayDriverEntry> display_drivers;
  std::map<std::string, BiosDescriptionValue, std::less<>> bios_values;

  std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const override { return display_drivers; }
  std::optional<BiosDescriptionValue> ReadBiosValue(std::string_view name) const override {
    auto found = bios_values.find(name);
    if (found == bios_values.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace brenmoor::platform
