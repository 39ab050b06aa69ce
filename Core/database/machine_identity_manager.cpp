#include "Core/database/machine_identity_manager.h"

namespace Brenmoor::Database {

void MachineIdentityManager::InitializeMachineIdentity() {}

}  // namespace Brenmoor::Database
