#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Core/hardware-monitoring/process-monitoring/executable_checks.h"
#include "Core/hardware-monitoring/records/process_info.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// One executable waiting for verification.
struct VerificationRequest {
  std::uint32_t pid = 0;
  std::string name;
  std::string path;
  std::string reason;
};

// What the checks of one executable found.
struct ExecutableCheckResults {
  bool clean = true;             // the malware scan found nothing
  bool trusted = false;          // a package vouches for the file
  double entropy = 0.0;          // bits per byte
  bool suspicious_behavior = false;
  bool known_vendor = false;
  int registry = -1;             // 0 listed, 1 not listed, -1 no answer
};

// "SAFE" or "SUSPICIOUS".
std::string JudgeExecutable(const ExecutableCheckResults& results);

// Every check of the executable `path`, run by the process `pid` (0: no
// process to look at), on the calling thread. The file is opened once and
// every check reads that descriptor: the file the process runs, through the
// process (platform::OpenRunningProgram), or with no process the file at
// `path` (platform::OpenRegularFile: a regular file only, a link in the last
// place not followed). A process that no longer runs `path`, and a path that
// leads to no regular file, are judged as a file that cannot be opened.
ExecutableCheckResults RunExecutableChecks(std::uint32_t pid, const std::string& path,
                                           const ExecutableCheckSources& sources);

// Verifies flagged executables on a worker thread of its own and keeps one
// verdict per executable path, the newest kMaxVerdicts of them.
class ProcessSecurityVerifier {
 public:
  struct Options {
    std::shared_ptr<platform::Runtime> runtime;  // null: the system runtime
    // Null members of a default-constructed value: this machine's sources.
    std::optional<ExecutableCheckSources> checks;
  };

  static constexpr std::size_t kMaxVerdicts = 4096;

  // Starts the worker.
  explicit ProcessSecurityVerifier(Options options = {});
  ~ProcessSecurityVerifier();

  ProcessSecurityVerifier(const ProcessSecurityVerifier&) = delete;
  ProcessSecurityVerifier& operator=(const ProcessSecurityVerifier&) = delete;

  // Lets the verification in progress finish (a scan is cut short), drops
  // the queued ones and joins the worker. A second call does nothing.
  void Stop();

  // Queues `path` unless it is empty, queued already or judged.
  void QueueVerification(std::uint32_t pid, const std::string& name, const std::string& path,
                         const std::string& reason);
  bool HasCachedVerdict(const std::string& path) const;
  // The verdict for `path`; "SAFE" when there is none.
  std::string GetCachedVerdict(const std::string& path) const;

 private:
  void WorkerLoop();
  std::string Verify(const VerificationRequest& request) const;

  std::shared_ptr<platform::Runtime> runtime_;
  ExecutableCheckSources checks_;
  platform::StopSignal stop_signal_;
  std::deque<VerificationRequest> queue_;
  std::unordered_set<std::string> pending_paths_;
  std::unordered_map<std::string, std::string> verdict_cache_;
  std::deque<std::string> verdict_order_;  // the cached paths, oldest first
  // Guards queue_ and pending_paths_ and orders the stop flag against the
  // worker's wait. Taken before cache_mutex_.
  mutable std::mutex queue_mutex_;
  mutable std::mutex cache_mutex_;  // guards verdict_cache_ and verdict_order_
  std::condition_variable queue_cv_;
  std::atomic<bool> stop_requested_{false};
  platform::RuntimeThread worker_;  // last: started once everything above exists
};

// Sets `info.security_status` and `info.security_reason` from quick name
// and path heuristics and the verifier's verdicts; flagged executables are
// queued for verification. `verifier` may be null.
void CheckProcessSecurity(ProcessInfo& info, ProcessSecurityVerifier* verifier);

}  // namespace brenmoor::hardware
