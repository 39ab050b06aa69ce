/*
 * Runs queued write jobs one after another on a single thread and, when no job waits, moves the
 * frames of SQLite's write-ahead log (WAL) into the database file. EnqueueWrite appends a job
 * under queueMutex and wakes ProcessQueue, which takes jobs from the front and measures the WAL
 * only while the queue is empty. After a checkpoint that left nothing behind, the WAL's stamp is
 * kept in settledWal and the writer rests until a job, a commit or a stop, or until its settled
 * wait ends. Start and Stop are serialized by controlMutex, which is taken before queueMutex. A
 * stop lets the writer finish the accepted jobs within a time limit before the thread ends.
 */
#include "Core/database/db_write_queue.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {
namespace {

using namespace std::chrono_literals;
using brenmoor::platform::SteadyTime;
using brenmoor::platform::StopSignal;

// 512 KB and 100 KB. Both are compared with >, so a WAL of exactly 524288 bytes still counts as
// regular. The log texts in MeasureWal spell out the larger figure and must change with it.
constexpr std::uintmax_t kEmergencyWalBytes = 524288;
constexpr std::uintmax_t kRegularWalBytes = 102400;

// These counters belong to the process, not to one queue: the numbers run on across restarts and
// are shared by all instances.
std::atomic<int> g_enqueue_counter{0};
std::atomic<int> g_emergency_not_shrinking{0};
std::atomic<int> g_regular_not_shrinking{0};

std::string Stamped(const std::string& text) { return "[" + GetDbTimestamp() + "] " + text; }

#define QUEUE_LOG(level, text) BRENMOOR_LOG(Database, level, Stamped(text))

// Whether a checkpoint put every frame of the WAL into the database.
bool LeftNothing(const SQLiteManager::CheckpointResult& result) {
  // A checkpoint can succeed and still leave frames, for example 12 in the log and 9 moved while a
  // reader needs the older pages. SQLite reports -1 frames when it could not run a checkpoint on a
  // WAL, which the >= 0 test rejects even if both figures are -1.
  return result.busy == 0 && result.logFrames >= 0 && result.checkpointedFrames == result.logFrames;
}

// Rounds toward zero: 1.9 ms gives 1.
long long WholeMs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Starts with the bare busy value and ends with the closing bracket; callers supply the "(busy="
// in front.
std::string CheckpointFigures(const SQLiteManager::CheckpointResult& r) {
  return std::to_string(r.busy) + ", frames=" + std::to_string(r.logFrames) +
         ", checkpointed=" + std::to_string(r.checkpointedFrames) + ")";
}

}  // namespace

// The runtime is read from options_, because the parameter has already been moved from.
DbWriteQueue::DbWriteQueue(DbWriteQueueOptions options)
    : options_(std::move(options)),
      runtime_(options_.runtime ? options_.runtime : brenmoor::platform::SystemRuntime()) {}

// Stop returns early when the writer has already ended by itself, so the thread is joined here
// once more before the members go.
DbWriteQueue::~DbWriteQueue() {
  Stop();
  std::lock_guard control(controlMutex);
  workerThread.Join();
}

DbWriteQueue& DbWriteQueue::GetInstance() {
  static DbWriteQueue instance;
  return instance;
}

// Looked up on each call instead of being stored, so the process-wide connection is not touched
// until it is needed.
SQLiteManager& DbWriteQueue::Manager() const {
  return options_.manager != nullptr ? *options_.manager : *SQLiteManager::GetInstance();
}

bool DbWriteQueue::IsRunning() const {
  std::lock_guard lock(queueMutex);
  return running;
}

// The stored id counts only while the queue runs, since the system may give the id of an ended
// thread to a new one.
bool DbWriteQueue::IsWriterThread() const {
  std::lock_guard lock(queueMutex);
  return running && writerId == std::this_thread::get_id();
}

// Does nothing when a writer runs that has not been asked to stop. From the writer thread it is
// refused, because the Join below would wait for itself.
void DbWriteQueue::Start() {
  if (IsWriterThread()) {
    QUEUE_LOG(Error, "[DB_QUEUE] ERROR: Cannot restart the write queue from its own thread");
    return;
  }
  std::lock_guard control(controlMutex);
  {
    std::lock_guard lock(queueMutex);
    if (running && !stopRequested) return;
  }
  // A thread that was asked to stop from inside ends by itself; it is
  // collected here before the next one starts.
  workerThread.Join();
  {
    std::lock_guard lock(queueMutex);
    stopRequested = false;
    // Both signals are replaced because the old ones may have been requested by the last stop, and
    // a requested signal would end every wait of the new writer at once.
    stopSignal = StopSignal();
    workAvailable = StopSignal();
    activeJobs = 0;
    // Set before the thread exists, so jobs handed over right after Start are accepted and wait
    // for the writer. If the thread cannot be started, the catch block takes this back and
    // releases anyone waiting for a drain.
    running = true;
    refusedWhileStopped = false;
  }
  try {
    workerThread = runtime_->StartThread("db-writer", [this] { ProcessQueue(); });
  } catch (const std::exception& e) {
    std::lock_guard lock(queueMutex);
    running = false;
    NotifyDrainedLocked();
    QUEUE_LOG(Error, std::string("[DB_QUEUE] ERROR: Cannot start worker thread: ") + e.what());
    return;
  }
  QUEUE_LOG(Info, "[DB_QUEUE] Database write queue started");
}

// Returns once the writer has finished, except when a job calls it: then it only requests the
// stop, and the thread ends after that job and the drain.
void DbWriteQueue::Stop() {
  {
    std::lock_guard lock(queueMutex);
    if (!running) return;
    if (writerId == std::this_thread::get_id()) {
      // Joining from here would wait for this very call to return.
      if (!stopRequested) {
        stopRequested = true;
        stopSignal.Request();
        workAvailable.Request();
      }
      return;
    }
  }
  // Taken only after queueMutex has been released. Start locks controlMutex first and queueMutex
  // second, and the opposite order here could deadlock with it.
  std::lock_guard control(controlMutex);
  {
    std::lock_guard lock(queueMutex);
    // Another Stop may have completed while this one waited for controlMutex.
    if (!running && !workerThread.Joinable()) return;
    if (!stopRequested) {
      QUEUE_LOG(Info, "[DB_QUEUE] Stopping database write queue...");
      stopRequested = true;
      stopSignal.Request();
      workAvailable.Request();
    }
  }
  // Joined without queueMutex, which the writer needs to take its remaining jobs and to finish.
  workerThread.Join();
  {
    std::lock_guard lock(queueMutex);
    running = false;
    NotifyDrainedLocked();
  }
  QUEUE_LOG(Info, "[DB_QUEUE] Database write queue stopped. Processed: " + std::to_string(processedCount.load()) +
                      ", Failed: " + std::to_string(failedCount.load()));
}

// True means the job was accepted, not that it has run; its failure shows only in the log and in
// failedCount. Jobs run in the order in which they were accepted.
bool DbWriteQueue::EnqueueWrite(std::function<void()> job) {
  std::size_t waiting = 0;
  int number = 0;
  {
    std::lock_guard lock(queueMutex);
    if (!running) {
      // Told once until the writer starts again: while the database cannot
      // be opened every write of every part is refused, and a line for each
      // would bury the one that says why.
      if (!refusedWhileStopped) QUEUE_LOG(Error, "[DB_QUEUE] ERROR: Cannot enqueue - queue not running!");
      refusedWhileStopped = true;
      return false;
    }
    // While stopping, only the writer itself may still add jobs, so that a job being drained can
    // queue its follow-up; DrainOnStop picks that up in its next round.
    if (stopRequested && writerId != std::this_thread::get_id()) {
      QUEUE_LOG(Error, "[DB_QUEUE] ERROR: Cannot enqueue - queue is stopping!");
      return false;
    }
    number = ++g_enqueue_counter;
    waiting = jobs.size();
    jobs.push_back(std::move(job));
    // Requested under the same lock under which ProcessQueue checks for an empty queue and
    // installs a new signal, so a job cannot slip in between unnoticed.
    workAvailable.Request();
  }
  QUEUE_LOG(Info, "[DB_WRITE_TRACKER #" + std::to_string(number) + "] Database write queued (Queue size: " +
                      std::to_string(waiting + 1) + ")");
  return true;
}

// Call with queueMutex held. A job that was taken is no longer in `jobs`, so activeJobs must be 0
// as well. A queue that does not run counts as drained.
bool DbWriteQueue::DrainedLocked() const { return !running || (jobs.empty() && activeJobs == 0); }

// Call with queueMutex held. Each waiter is told once and dropped; one that must go on waiting
// registers a new signal.
void DbWriteQueue::NotifyDrainedLocked() {
  for (const StopSignal& waiter : drainWaiters) waiter.Request();
  drainWaiters.clear();
}

// True when nothing is queued or running before the timeout. The deadline is fixed once, so
// repeated wake-ups do not extend it, and a negative timeout is treated as 0.
bool DbWriteQueue::WaitForDrain(long long timeoutMs) {
  const SteadyTime deadline = runtime_->SteadyNow() + std::chrono::milliseconds(std::max(0LL, timeoutMs));
  while (true) {
    StopSignal drained;
    {
      std::lock_guard lock(queueMutex);
      // Called from a job, which itself counts as active until it returns: waiting would use up
      // the whole timeout, so only the queue behind it is judged.
      if (running && writerId == std::this_thread::get_id()) return jobs.empty();
      if (DrainedLocked()) return true;
      drainWaiters.push_back(drained);
    }
    // At the deadline the state is read one last time. After a signal the loop checks again, since
    // a new job may have arrived between the signal and this thread waking up.
    if (runtime_->WaitUntil(deadline, drained)) {
      std::lock_guard lock(queueMutex);
      return DrainedLocked();
    }
  }
}

// Catches whatever the job throws, so one failed write does not end the writer thread. An empty
// function counts as a failed job. Slow jobs are reported only in normal operation, not during the
// final drain.
void DbWriteQueue::RunJob(std::function<void()>& job, bool report_slow) {
  const SteadyTime started = runtime_->SteadyNow();
  try {
    if (!job) throw std::bad_function_call();
    job();
    ++processedCount;
    const long long took = WholeMs(runtime_->SteadyNow() - started);
    if (report_slow && took > 1000) QUEUE_LOG(Info, "[DB_QUEUE] Slow task completed in " + std::to_string(took) + "ms");
  } catch (const std::exception& e) {
    QUEUE_LOG(Error, std::string("[DB_QUEUE] Task failed: ") + e.what());
    ++failedCount;
  } catch (...) {
    QUEUE_LOG(Error, "[DB_QUEUE] Task failed with unknown exception");
    ++failedCount;
  }
}

// Each round looks at the WAL if no job waits, checkpoints if that is due, sleeps if there is
// still no job, and then runs at most one job.
void DbWriteQueue::ProcessQueue() {
  StopSignal stop;
  {
    std::lock_guard lock(queueMutex);
    writerId = std::this_thread::get_id();
    stop = stopSignal;
  }
  QUEUE_LOG(Info, "[DB_QUEUE] Worker thread started");
  // Frames that a statement on the connection writes outside the queue wake
  // the resting writer, instead of the writer looking at the WAL every
  // second in case there are some.
  Manager().SetCommitListener([this] { NoteCommit(); });
  // Jobs queued during this delay stay queued; a stop cuts it short.
  runtime_->WaitFor(options_.start_delay, stop);
  QUEUE_LOG(Info, "[DB_QUEUE] Startup delay complete, beginning normal operation");
  lastCheckpoint = runtime_->SteadyNow();
  // Set a minute back so that the cool-down, if shorter than that, does not hold up the first
  // emergency checkpoint.
  lastEmergency = lastCheckpoint - 60s;

  while (true) {
    WalDecision decision;
    bool checkpoint = false;
    bool settled = false;
    SteadyTime now;
    // The commit may not have reached the WAL yet: the writer takes it for
    // frames to checkpoint, and the checkpoint waits for the connection.
    if (committed.exchange(false)) settledWal.reset();
    {
      std::lock_guard lock(queueMutex);
      if (stopRequested) break;
      now = runtime_->SteadyNow();
      // Waiting jobs go before checkpoints: the WAL is not even measured until the queue is empty.
      if (jobs.empty()) {
        if (activeJobs == 0) NotifyDrainedLocked();
        decision = MeasureWal(now);
        settled = WalSettled(decision);
        // A WAL below both size limits is still checkpointed once the interval has passed, unless
        // it is settled.
        checkpoint = !settled && (decision.should || now - lastCheckpoint > options_.checkpoint_interval);
      }
    }
    if (checkpoint) {
      // Runs without queueMutex: other threads can queue jobs meanwhile, and EmergencySequence
      // locks that mutex itself.
      RunCheckpointSection(decision, now);
      // A checkpoint that moved every frame leaves the WAL as the next look
      // would find it: the writer rests at once instead of looking again
      // when the next checkpoint would fall due.
      settled = settledWal.has_value();
    }

    std::function<void()> job;
    bool took = false;
    StopSignal wake;
    bool idle = false;
    {
      std::lock_guard lock(queueMutex);
      // Checked again because jobs may have arrived during the checkpoint. The signal is renewed
      // only when the queue is empty, so the next EnqueueWrite requests exactly the one waited on.
      if (jobs.empty() && !stopRequested) {
        workAvailable = StopSignal();
        wake = workAvailable;
        idle = true;
      }
    }
    if (idle && settled) {
      // Only the rest is cut short by a commit: a writer that already waits
      // for the next checkpoint looks at the WAL then, however many commits
      // come before.
      {
        std::lock_guard lock(commitWake->lock);
        commitWake->signal = wake;
      }
      // A commit since the look above either found this signal or is seen
      // here.
      if (!committed.load()) runtime_->WaitFor(IdleWait(decision, settled), wake);
    } else if (idle) {
      runtime_->WaitFor(IdleWait(decision, settled), wake);
    }
    {
      std::lock_guard lock(queueMutex);
      if (jobs.empty() && activeJobs == 0) NotifyDrainedLocked();
      if (stopRequested) break;
      if (!jobs.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
        // Raised under the lock that removes the job from the queue, so WaitForDrain cannot find
        // both empty in between.
        ++activeJobs;
        took = true;
      }
    }
    if (!took) continue;
    // The job may write new frames, so the earlier stamp no longer lets the writer rest.
    settledWal.reset();
    RunJob(job, true);
    // The job still counts as active during this pause, so a drain is announced only after it. A
    // stop ends the pause early.
    runtime_->WaitFor(options_.job_pause, stop);
    {
      std::lock_guard lock(queueMutex);
      if (activeJobs > 0) --activeJobs;
      // Destroys the job and what it captured before a drain is announced, so a thread returning
      // from WaitForDrain does not find those objects still held by the writer.
      job = nullptr;
      if (jobs.empty() && activeJobs == 0) NotifyDrainedLocked();
    }
  }

  DrainOnStop();
  // The listener captures `this`, so it is removed before the thread ends.
  Manager().SetCommitListener(nullptr);
  QUEUE_LOG(Info, "[DB_QUEUE] Worker thread exiting");
  std::lock_guard lock(queueMutex);
  activeJobs = 0;
  running = false;
  NotifyDrainedLocked();
}

void DbWriteQueue::NoteCommit() {
  // The flag is set before the signal is read, while the writer stores its signal before reading
  // the flag. Whichever side comes first, either the wake-up reaches the writer or the writer sees
  // the flag; swapping the two steps could lose a commit.
  committed.store(true);
  StopSignal wake;
  {
    std::lock_guard lock(commitWake->lock);
    wake = commitWake->signal;
  }
  wake.Request();
}

// Runs the remaining jobs without pauses. The limit is checked between jobs, so a job that has
// started is finished even past the deadline; jobs still queued then are dropped and added to
// droppedCount.
void DbWriteQueue::DrainOnStop() {
  const SteadyTime deadline = runtime_->SteadyNow() + options_.stop_drain_limit;
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(queueMutex);
      activeJobs = 0;
      if (jobs.empty()) break;
      if (runtime_->SteadyNow() > deadline) {
        const auto left = static_cast<std::int64_t>(jobs.size());
        droppedCount += left;
        jobs.clear();
        QUEUE_LOG(Error, "[DB_QUEUE] ERROR: Stop drain limit reached; " + std::to_string(left) +
                             " queued write(s) dropped");
        break;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
      activeJobs = 1;
    }
    RunJob(job, false);
  }
}

// How long an idle writer sleeps before it looks at the WAL again.
std::chrono::nanoseconds DbWriteQueue::IdleWait(const WalDecision& decision, bool settled) const {
  if (settled) return options_.settled_wait;
  const std::chrono::nanoseconds step = options_.idle_wait;
  // A WAL past the emergency size is looked at every step, so that the
  // emergency sequence follows as soon as its cool-down ends.
  if (decision.size > kEmergencyWalBytes) return step;
  // The looks before the checkpoint falls due would find frames waiting
  // and nothing to do with them: the wait runs to the first look past the
  // checkpoint interval, the one that checkpoints. A job ends it at once,
  // as a stop does; a write straight on the connection is seen at that look,
  // sooner than a settled writer sees one.
  if (step <= std::chrono::nanoseconds::zero()) return step;
  const std::chrono::nanoseconds since = runtime_->SteadyNow() - lastCheckpoint;
  const std::chrono::nanoseconds left = options_.checkpoint_interval - since;
  if (left < std::chrono::nanoseconds::zero()) return step;
  // Rounds up to the first whole step strictly past the interval. With steps of 100 ms, an
  // interval of 500 ms and 230 ms gone, 270 ms are left: 270 / 100 is 2, plus 1 gives 300 ms, so
  // the look comes at 530 ms. With exactly 0 left it is one step, because the checkpoint test uses
  // > and would not pass yet.
  return step * (left / step + 1);
}

// Gives 0 also when there is no path or the file cannot be read, so 0 does not prove an empty WAL.
std::uintmax_t DbWriteQueue::WalSize() const {
  const std::string path = Manager().GetDatabasePath();
  if (path.empty()) return 0;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path + "-wal", error);
  return error ? 0 : size;
}

// Tells apart three cases: no value when the state cannot be determined, a default stamp when
// there is no WAL file, and otherwise size and modification time.
std::optional<DbWriteQueue::WalStamp> DbWriteQueue::LookAtWal() const {
  const std::string path = Manager().GetDatabasePath();
  if (path.empty()) return std::nullopt;
  struct stat status {};
  if (::stat((path + "-wal").c_str(), &status) != 0) {
    if (errno == ENOENT) return WalStamp{};
    return std::nullopt;
  }
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
  return WalStamp{true, static_cast<std::uintmax_t>(status.st_size),
                  static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// Without a stored stamp or a current one the answer is no, so an unreadable WAL is not taken for
// a settled one.
bool DbWriteQueue::WalSettled(const WalDecision& decision) const {
  return settledWal && decision.stamp && *decision.stamp == *settledWal;
}

// Decides from the size alone whether a checkpoint is wanted and which kind; ProcessQueue adds its
// own interval test. It is called with queueMutex held.
DbWriteQueue::WalDecision DbWriteQueue::MeasureWal(SteadyTime now) {
  WalDecision decision;
  try {
    decision.stamp = LookAtWal();
    if (!decision.stamp) return decision;
    if (!decision.stamp->exists) {
      BRENMOOR_LOG(Database, Debug,
                   Stamped("[WAL_CHECK] No WAL file exists at: " + Manager().GetDatabasePath() + "-wal"));
      return decision;
    }
    decision.size = decision.stamp->size;
    const std::string kb = std::to_string(decision.size / 1024);
    BRENMOOR_LOG(Database, Debug,
                 Stamped("[WAL_CHECK] Current WAL size: " + kb + "KB (" + std::to_string(decision.size) + " bytes)"));
    // At 600 KB (614400 bytes) this branch applies. During the cool-down `should` and `force` stay
    // false, yet ProcessQueue may still checkpoint because the interval has passed, and then
    // RunCheckpointSection takes the regular sequence.
    if (decision.size > kEmergencyWalBytes) {
      const auto since = now - lastEmergency;
      if (since > options_.emergency_cooldown) {
        QUEUE_LOG(Info, "[EMERGENCY_TRIGGER] WAL exceeds 512KB threshold! Size: " + kb +
                            "KB. Time since last emergency: " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
                            "s (cooldown: 2s)");
        decision.should = true;
        decision.force = true;
      } else {
        QUEUE_LOG(Info, "[EMERGENCY_SKIP] WAL is " + kb + "KB but cooldown active (" +
                            std::to_string(WholeMs(options_.emergency_cooldown - since)) + "ms remaining)");
      }
    } else if (decision.size > kRegularWalBytes) {
      const auto since = now - lastCheckpoint;
      decision.should = since > options_.checkpoint_interval;
      BRENMOOR_LOG(Database, Debug,
                   Stamped("[REGULAR_CHECK] WAL is " + kb + "KB. Time since last checkpoint: " +
                           std::to_string(WholeMs(since)) + "ms (interval: 500ms). Will checkpoint: " +
                           (decision.should ? "YES" : "NO")));
    }
  } catch (...) {
    // A WAL that cannot be measured is no reason to checkpoint.
  }
  return decision;
}

void DbWriteQueue::RunCheckpointSection(const WalDecision& decision, SteadyTime now) {
  // Set again only by a checkpoint that completes here: one that fails or
  // cannot run leaves no stamp for the writer to rest on.
  settledWal.reset();
  try {
    SQLiteManager& manager = Manager();
    // Returns without moving lastCheckpoint, so the checkpoint stays due for a later round.
    if (!manager.IsInitialized()) return;
    const bool complete = decision.force ? EmergencySequence(decision.size, now) : RegularSequence(decision.size);
    // `now` is the time of the measurement, so the interval includes the time the checkpoint
    // itself took.
    lastCheckpoint = now;
    // Without a WAL there is nothing to checkpoint either.
    settledWal = LookAtWal();
    // The stamp is kept only if every frame was moved or no WAL file exists; otherwise the writer
    // would rest while frames wait.
    if (!complete && !(settledWal && !settledWal->exists)) settledWal.reset();
  } catch (const std::exception& e) {
    QUEUE_LOG(Error, std::string("[DB_QUEUE] ERROR: Checkpoint exception: ") + e.what());
  } catch (...) {
    QUEUE_LOG(Error, "[DB_QUEUE] ERROR: Unknown checkpoint exception!");
  }
}

// Tries the four modes from the least to the most demanding: PASSIVE does not wait for others,
// FULL and RESTART wait for writers and readers, and TRUNCATE also cuts the file to zero bytes.
// The first success ends the sequence. Returns whether that checkpoint left no frames, which
// success alone does not say.
bool DbWriteQueue::EmergencySequence(std::uintmax_t size_before, SteadyTime now) {
  SQLiteManager& manager = Manager();
  StopSignal stop;
  {
    std::lock_guard lock(queueMutex);
    stop = stopSignal;
  }
  // Set before the attempts, so a sequence that fails also starts the cool-down.
  lastEmergency = now;
  const std::string kb_before = std::to_string(size_before / 1024);
  QUEUE_LOG(Info, "[EMERGENCY_START] Beginning emergency checkpoint sequence. WAL before: " + kb_before + "KB");
  BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT] Setting busy_timeout to 10000ms for emergency checkpoint"));
  manager.ExecuteSQL("PRAGMA busy_timeout = 10000;");

  struct Attempt {
    const char* mode;
    const char* trying;
    const char* next;
  };
  static const Attempt attempts[] = {
      {"PASSIVE", "[CHECKPOINT_TRY] Attempting PASSIVE checkpoint...", "FULL"},
      {"FULL", "[CHECKPOINT_TRY] Attempting FULL checkpoint...", "RESTART"},
      {"RESTART", "[CHECKPOINT_TRY] Attempting RESTART checkpoint...", "TRUNCATE"},
      {"TRUNCATE", "[CHECKPOINT_TRY] Attempting TRUNCATE checkpoint (last resort)...", nullptr},
  };
  std::string succeeded = "NONE";
  bool complete = false;
  for (const Attempt& attempt : attempts) {
    BRENMOOR_LOG(Database, Debug, Stamped(attempt.trying));
    const auto result = manager.PerformCheckpoint(attempt.mode);
    if (result.success) {
      succeeded = attempt.mode;
      complete = LeftNothing(result);
      BRENMOOR_LOG(Database, Debug,
                   Stamped(std::string("[CHECKPOINT_RESULT] ") + attempt.mode + " checkpoint ACTUALLY succeeded"));
      break;
    }
    BRENMOOR_LOG(Database, Debug,
                 Stamped(std::string("[CHECKPOINT_RESULT] ") + attempt.mode + " checkpoint failed (busy=" +
                         CheckpointFigures(result)));
    if (attempt.next == nullptr) break;
    BRENMOOR_LOG(Database, Debug,
                 Stamped(std::string("[CHECKPOINT_WAIT] Waiting 500ms before ") + attempt.next + " checkpoint..."));
    // A stop during the pause gives up the remaining modes, so the writer can go on to its last
    // jobs.
    if (!runtime_->WaitFor(options_.emergency_pause, stop)) break;
  }
  BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT] Restoring busy_timeout to 5000ms"));
  // All exits from the loop lead here, so the longer lock wait does not carry over to later
  // statements on the connection.
  manager.ExecuteSQL("PRAGMA busy_timeout = 5000;");

  const std::uintmax_t after = WalSize();
  if (succeeded != "NONE") {
    // Modes other than TRUNCATE normally keep the file's size and reuse its space, so an unchanged
    // size after a success is expected.
    const bool reduced = after < size_before;
    QUEUE_LOG(Info, "[EMERGENCY_COMPLETE] Checkpoint mode " + succeeded + " reported SUCCESS. WAL size: before=" +
                        kb_before + "KB, after=" + std::to_string(after / 1024) +
                        "KB, reduced=" + (reduced ? "YES" : "NO (FAKE SUCCESS!)"));
    if (!reduced) {
      const int count = ++g_emergency_not_shrinking;
      // Logs the 1st, 51st, 101st occurrence and so on.
      if (count % 50 == 1) {
        QUEUE_LOG(Error, "[CHECKPOINT_INFO] Emergency checkpoint: WAL not shrinking (normal). Count: " +
                             std::to_string(count));
      }
    }
  } else {
    QUEUE_LOG(Error, "[EMERGENCY_FAILED] All checkpoint modes failed! WAL remains at " + std::to_string(after / 1024) +
                         "KB");
  }
  return complete;
}

// Tries RESTART, which may wait for readers, and falls back to PASSIVE, which moves what it can
// without waiting. The figures of the last attempt decide the result.
bool DbWriteQueue::RegularSequence(std::uintmax_t size_before) {
  SQLiteManager& manager = Manager();
  const std::string kb_before = std::to_string(size_before / 1024);
  BRENMOOR_LOG(Database, Debug,
               Stamped("[REGULAR_CHECKPOINT] Starting regular checkpoint. WAL before: " + kb_before + "KB"));
  BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT_TRY] Attempting RESTART checkpoint..."));
  auto result = manager.PerformCheckpoint("RESTART");
  if (result.success) {
    BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT_RESULT] RESTART checkpoint ACTUALLY succeeded"));
  } else {
    BRENMOOR_LOG(Database, Debug,
                 Stamped("[CHECKPOINT_RESULT] RESTART failed (busy=" + std::to_string(result.busy) +
                         ", frames=" + std::to_string(result.logFrames) +
                         ", checkpointed=" + std::to_string(result.checkpointedFrames) + "), trying PASSIVE..."));
    result = manager.PerformCheckpoint("PASSIVE");
    if (result.success) {
      BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT_RESULT] PASSIVE checkpoint ACTUALLY succeeded"));
    } else {
      BRENMOOR_LOG(Database, Debug, Stamped("[CHECKPOINT_RESULT] PASSIVE also failed (busy=" + CheckpointFigures(result)));
    }
  }
  const bool complete = LeftNothing(result);
  const std::string path = manager.GetDatabasePath();
  std::error_code error;
  // Without a WAL file there is no size to compare, so the size report is skipped.
  if (path.empty() || !std::filesystem::exists(path + "-wal", error)) return complete;
  const std::uintmax_t after = WalSize();
  const bool reduced = after < size_before;
  BRENMOOR_LOG(Database, Debug,
               Stamped("[REGULAR_COMPLETE] Regular checkpoint complete. WAL size: before=" + kb_before +
                       "KB, after=" + std::to_string(after / 1024) +
                       "KB, reduced=" + (reduced ? "YES" : "NO (FAKE SUCCESS!)")));
  if (result.success && !reduced) {
    const int count = ++g_regular_not_shrinking;
    // Logs the 1st, 101st, 201st occurrence and so on.
    if (count % 100 == 1) {
      BRENMOOR_LOG(Database, Debug,
                   Stamped("[CHECKPOINT_INFO] Regular checkpoint: WAL stable at " + kb_before +
                           "KB (occurrences: " + std::to_string(count) + ")"));
    }
  }
  return complete;
}

}  // namespace Brenmoor::Database
