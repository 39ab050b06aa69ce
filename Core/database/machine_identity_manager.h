#pragma once

namespace Brenmoor::Database {

class MachineIdentityManager {
 public:
  // Creates the machine-identity row or updates its last-seen time.
  static void InitializeMachineIdentity();
};

}  // namespace Brenmoor::Database
