#pragma once

#include <string>

namespace brenmoor::hardware {

// One drive of the disk inventory.
struct DiskInfo {
  std::string drive_name;  // letter and colon
};

}  // namespace brenmoor::hardware
