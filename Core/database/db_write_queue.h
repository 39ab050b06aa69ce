#pragma once

namespace Brenmoor::Database {

// The single writer thread of the database.
class DbWriteQueue {
 public:
  static DbWriteQueue& GetInstance();

  // True when no queued, timed or running job is left within `timeout_ms`,
  // or when the queue is not running.
  bool WaitForDrain(int timeout_ms);

  DbWriteQueue(const DbWriteQueue&) = delete;
  DbWriteQueue& operator=(const DbWriteQueue&) = delete;

 private:
  DbWriteQueue() = default;
};

}  // namespace Brenmoor::Database
