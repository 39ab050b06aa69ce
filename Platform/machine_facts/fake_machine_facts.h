#pragma once

#include "Platform/machine_facts/machine_facts.h"

namespace brenmoor::platform {

// Facts set by the test.
class FakeMachineFacts final : public MachineFacts {
 public:
  std::vector<DisplayDriverEntry> display_drivers;

  std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const override { return display_drivers; }
};

}  // namespace brenmoor::platform
