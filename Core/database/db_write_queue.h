#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {

class SQLiteManager;

struct DbWriteQueueOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  // The connection whose WAL the idle writer keeps short; null selects the
  // process-wide one.
  SQLiteManager* manager = nullptr;
  // Lets the start-up sequence finish before the first write competes with it.
  std::chrono::milliseconds start_delay{3000};
  // Breathing room for readers on the shared connection after each write.
  std::chrono::milliseconds job_pause{10};
  std::chrono::milliseconds idle_wait{100};
  // The idle writer's sleep while the WAL is as the last complete checkpoint
  // left it: a job or a commit on the connection wakes it at once, and a WAL
  // that another process's connection grows is seen within this time.
  // Checkpointing such a WAL would do nothing.
  std::chrono::milliseconds settled_wait{30000};
  std::chrono::milliseconds checkpoint_interval{500};
  std::chrono::milliseconds emergency_cooldown{2000};
  std::chrono::milliseconds emergency_pause{500};
  // How long a stop keeps running the jobs accepted before it; what is left
  // after that is dropped and counted.
  std::chrono::milliseconds stop_drain_limit{10000};
};

// The single writer thread of the database: runs the jobs handed to it in
// order, one at a time, and checkpoints the WAL while idle.
class DbWriteQueue {
 public:
  explicit DbWriteQueue(DbWriteQueueOptions options = {});
  ~DbWriteQueue();

  DbWriteQueue(const DbWriteQueue&) = delete;
  DbWriteQueue& operator=(const DbWriteQueue&) = delete;

  static DbWriteQueue& GetInstance();

  void Start();
  // Refuses new jobs, runs every job accepted before (within the drain
  // limit) and waits for the thread's end. Called on the writer thread
  // itself (a job that stops the database), it only asks for the stop: the
  // thread ends once the running job has returned and the queue is drained.
  void Stop();

  // False, with an error line, when the job was refused: the queue is not
  // running or a stop was asked for. Jobs that a running job queues during
  // the drain of a stop are still accepted, so two-step writes complete.
  bool EnqueueWrite(std::function<void()> job);

  // True when no queued or running job is left within `timeoutMs`, or when
  // the queue is not running. On the writer thread it cannot wait for
  // itself and answers at once whether nothing is queued behind it.
  bool WaitForDrain(long long timeoutMs);

  bool IsRunning() const;
  bool IsWriterThread() const;

  std::int64_t ProcessedCount() const { return processedCount.load(); }
  std::int64_t FailedCount() const { return failedCount.load(); }
  // Accepted jobs that a stop dropped because its drain limit had passed.
  std::int64_t DroppedCount() const { return droppedCount.load(); }

 private:
  // What a look at the WAL file saw: whether it was there, its size and
  // its last change.
  struct WalStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const WalStamp&) const = default;
  };
  struct WalDecision {
    bool should = false;
    bool force = false;
    std::uintmax_t size = 0;
    std::optional<WalStamp> stamp;  // none when the WAL could not be looked at
  };

  void ProcessQueue();
  // Called by the connection for each commit, on the committing thread.
  void NoteCommit();
  void RunJob(std::function<void()>& job, bool report_slow);
  void DrainOnStop();
  bool DrainedLocked() const;
  void NotifyDrainedLocked();
  WalDecision MeasureWal(brenmoor::platform::SteadyTime now);
  void RunCheckpointSection(const WalDecision& decision, brenmoor::platform::SteadyTime now);
  // Each returns whether every frame of the WAL is in the database now.
  bool EmergencySequence(std::uintmax_t size_before, brenmoor::platform::SteadyTime now);
  bool RegularSequence(std::uintmax_t size_before);
  std::uintmax_t WalSize() const;
  std::optional<WalStamp> LookAtWal() const;
  // Whether the WAL is still as the last complete checkpoint left it.
  bool WalSettled(const WalDecision& decision) const;
  // How long the idle writer sleeps before its next look at the WAL.
  std::chrono::nanoseconds IdleWait(const WalDecision& decision, bool settled) const;
  SQLiteManager& Manager() const;

  DbWriteQueueOptions options_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  // Serializes Start and Stop of other threads with each other.
  std::mutex controlMutex;

  mutable std::mutex queueMutex;
  std::deque<std::function<void()>> jobs;                 // under queueMutex
  std::int64_t activeJobs = 0;                            // under queueMutex
  bool running = false;                                   // under queueMutex: a writer thread is alive
  bool refusedWhileStopped = false;                        // under queueMutex: the refusal was logged
  bool stopRequested = false;                             // under queueMutex
  brenmoor::platform::StopSignal stopSignal;              // under queueMutex; new for every start
  brenmoor::platform::StopSignal workAvailable;           // under queueMutex; new for every idle wait
  std::vector<brenmoor::platform::StopSignal> drainWaiters;  // under queueMutex
  std::thread::id writerId;                               // under queueMutex

  brenmoor::platform::RuntimeThread workerThread;  // under controlMutex

  std::atomic<std::int64_t> processedCount{0};
  std::atomic<std::int64_t> failedCount{0};
  std::atomic<std::int64_t> droppedCount{0};

  // A commit on the connection since the writer last looked; it ends the
  // settled rest through the signal in `commitWake`. Its lock is taken under
  // the connection lock, so nothing else is locked under it; on the heap for
  // the reason the connection's listener is.
  struct CommitWake {
    std::mutex lock;
    brenmoor::platform::StopSignal signal;  // under lock
  };
  std::atomic<bool> committed{false};
  const std::unique_ptr<CommitWake> commitWake = std::make_unique<CommitWake>();

  // Writer thread only.
  brenmoor::platform::SteadyTime lastCheckpoint{};
  brenmoor::platform::SteadyTime lastEmergency{};
  // The WAL right after the last checkpoint that left nothing in it; reset
  // by every job.
  std::optional<WalStamp> settledWal;
};

}  // namespace Brenmoor::Database
