#include "Core/database/db_write_queue.h"

namespace Brenmoor::Database {

DbWriteQueue& DbWriteQueue::GetInstance() {
  static DbWriteQueue instance;
  return instance;
}

// The queue never runs yet, so there is nothing to wait for.
bool DbWriteQueue::WaitForDrain(int) { return true; }

}  // namespace Brenmoor::Database
