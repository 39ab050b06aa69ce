/*
 * Estimates what the machine is doing from its load figures and the names of its programs.
 * DetectState adds each sample to two short histories, derives the CPU variance and the memory
 * change, and lets every state whose score passes its threshold stand as a candidate. The highest
 * score wins, and ComputeStateConfidence then rates the winner by a separate formula. The current
 * state changes only when at least three seconds have passed since the last change, which keeps it
 * from flickering. One mutex covers the histories, the current state and the confidence.
 */
#include "Core/che/che_state_detector.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

namespace Brenmoor::CHE {

namespace {

// Counted in samples, so the time the variance looks back over depends on how often DetectState is
// called.
constexpr std::size_t kHistoryLength = 60;

// Both bounds belong to the range. NaN fails the comparisons and counts as outside.
bool InRange(double x, double low, double high) { return low <= x && x <= high; }

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A pattern as a program name: without a ".exe" (programs run under Wine
// keep theirs, and match the pattern without it). A pattern names a whole
// program, never a part of a name: "cc1" is not "cc1plus", and no pattern
// is matched by dhclient, clamd or cloudflared for the letters they hold.
std::string ProgramPattern(const std::string& pattern) {
  std::string lowered = Lower(pattern);
  constexpr std::string_view kSuffix = ".exe";
  // "Steam.exe" becomes "steam", while a name that is nothing but ".exe" stays whole.
  if (lowered.size() > kSuffix.size() && lowered.ends_with(kSuffix)) lowered.resize(lowered.size() - kSuffix.size());
  return lowered;
}

}  // namespace

// A null runtime is replaced by the system one. last_change_ is set through runtime_, so runtime_
// has to be declared before it in the class. The three seconds start at construction, so the first
// change must wait for them as well.
SystemStateDetector::SystemStateDetector(std::shared_ptr<brenmoor::platform::Runtime> runtime)
    : runtime_(runtime ? std::move(runtime) : brenmoor::platform::SystemRuntime()),
      last_change_(runtime_->SteadyNow()) {
  InitializeProfiles();
}

void SystemStateDetector::InitializeProfiles() {
  // The arguments are the CPU range, the variance limit, the GPU range, the memory change limit,
  // the disk range, the programs and the priority. Most are plain doubles, so a swapped pair would
  // still compile.
  const auto add = [this](SystemState state, double cpu_min, double cpu_max, double variance, double gpu_min,
                          double gpu_max, double memory_change, double disk_min, double disk_max,
                          std::vector<std::string> patterns, int priority) {
    profiles_[state] = StateProfile{state,   ProfileName(state), cpu_min,       cpu_max,  variance,
                                    gpu_min, gpu_max,            memory_change, disk_min, disk_max,
                                    std::move(patterns), priority};
  };
  add(SystemState::IDLE, 0, 5, 2, 0, 2, 0.1, 0, 10, {}, 1);
  // This platform's usual programs for each state, as its process list
  // names them (at most 15 characters of the program's name).
  add(SystemState::WORKING, 15, 40, 15, 0, 10, 5, 5, 50,
      {"chrome", "firefox", "firefox-esr", "chromium", "code", "thunderbird", "soffice.bin", "evolution"}, 2);
  add(SystemState::GAMING, 60, 90, 10, 70, 99, 2, 10, 100,
      {"steam", "gamescope", "wine64-preload", "wine-preloader", "lutris", "heroic"}, 3);
  add(SystemState::STREAMING, 20, 30, 5, 15, 40, 3, 5, 30, {"obs", "zoom", "Discord", "teams-for-linux", "mpv", "vlc"},
      4);
  add(SystemState::COMPILING, 90, 100, 5, 0, 10, 10, 50, 200,
      {"cc1", "cc1plus", "gcc", "g++", "clang", "rustc", "make", "ninja", "cargo"}, 5);
  add(SystemState::MAINTENANCE, 10, 50, 20, 0, 5, 5, 100, 500,
      {"apt", "dpkg", "unattended-upgr", "packagekitd", "fstrim"}, 6);
  add(SystemState::CRYPTO_MINING, 95, 100, 2, 95, 100, 0.5, 0, 10, {}, 9);
  // The CPU and GPU ranges span everything and tell nothing here. DetectState reads this profile's
  // variance and memory limits as lower bounds, where the other states use them as upper ones.
  add(SystemState::INFECTED, 0, 100, 30, 0, 100, 20, 0, 500, {}, 10);
}

const char* SystemStateDetector::ProfileName(SystemState state) {
  switch (state) {
    case SystemState::IDLE: return "IDLE";
    case SystemState::WORKING: return "WORKING";
    case SystemState::GAMING: return "GAMING";
    case SystemState::STREAMING: return "STREAMING";
    case SystemState::COMPILING: return "COMPILING";
    case SystemState::MAINTENANCE: return "MAINTENANCE";
    case SystemState::CRYPTO_MINING: return "CRYPTO_MINING";
    case SystemState::INFECTED: return "INFECTED";
    default: return "UNKNOWN";
  }
}

// The pointer leads into profiles_ and is null for a state without a profile, as UNKNOWN is.
const StateProfile* SystemStateDetector::FindProfile(SystemState state) const {
  const auto found = profiles_.find(state);
  return found == profiles_.end() ? nullptr : &found->second;
}

double SystemStateDetector::ComputeVariance(const std::deque<double>& history) {
  // A single sample has no spread, and the 0 makes it pass as stable.
  if (history.size() < 2) return 0.0;
  double mean = 0.0;
  for (double v : history) mean += v;
  mean /= static_cast<double>(history.size());
  double sum = 0.0;
  for (double v : history) sum += (v - mean) * (v - mean);
  // Divides by the number of samples, not one less: 10 and 20 have the mean 15 and the variance
  // 25.
  return sum / static_cast<double>(history.size());
}

int SystemStateDetector::CountMatchingProcesses(const std::vector<std::string>& names,
                                                const std::vector<std::string>& patterns) {
  // Counts running programs, not patterns: three cc1 processes give 3. The break keeps a name that
  // fits several patterns from counting more than once.
  int count = 0;
  for (const auto& name : names) {
    const std::string program = ProgramPattern(name);
    for (const auto& pattern : patterns) {
      if (program == ProgramPattern(pattern)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool SystemStateDetector::IsProgramOf(SystemState state, const std::string& program) const {
  const StateProfile* p = FindProfile(state);
  // With one name passed in, the count can only be 0 or 1.
  return p != nullptr && CountMatchingProcesses({program}, p->process_patterns) == 1;
}

// The score is written even when the answer is false, and left alone when the profile is missing,
// so callers use it only after true.
bool SystemStateDetector::IsWorking(const Observation& seen, double* score) const {
  const StateProfile* p = FindProfile(SystemState::WORKING);
  if (p == nullptr) return false;
  const StateMetrics& m = *seen.metrics;
  const int n = CountMatchingProcesses(seen.names, p->process_patterns);
  double s = 0.0;
  if (InRange(m.cpu_usage, p->cpu_min, p->cpu_max)) s += 25;
  if (InRange(m.gpu_usage, p->gpu_min, p->gpu_max)) s += 15;
  // One matching program earns 17.5 points and two or more the full 35. CPU at 20, GPU at 5 and
  // one browser make 25 + 15 + 17.5 = 57.5, which is enough.
  if (n >= 1) s += 35 * std::min(1.0, 0.5 * n);
  if (InRange(m.disk_io, p->disk_min, p->disk_max)) s += 15;
  if (seen.cpu_variance <= p->cpu_variance_limit) s += 10;
  *score = s / 100;
  return s > 50;
}

bool SystemStateDetector::IsCompiling(const Observation& seen, double* score) const {
  const StateProfile* p = FindProfile(SystemState::COMPILING);
  if (p == nullptr) return false;
  const StateMetrics& m = *seen.metrics;
  double s = 0.0;
  if (InRange(m.cpu_usage, p->cpu_min, p->cpu_max)) s += 35;
  // A known compiler is not required: CPU, disk and GPU in range make 35 + 20 + 10 = 65, above the
  // 60 needed.
  if (CountMatchingProcesses(seen.names, p->process_patterns) >= 1) s += 35;
  if (InRange(m.disk_io, p->disk_min, p->disk_max)) s += 20;
  if (InRange(m.gpu_usage, p->gpu_min, p->gpu_max)) s += 10;
  *score = s / 100;
  return s > 60;
}

bool SystemStateDetector::IsCryptoMining(const Observation& seen, double* score) const {
  const StateProfile* p = FindProfile(SystemState::CRYPTO_MINING);
  if (p == nullptr) return false;
  const StateMetrics& m = *seen.metrics;
  const bool cpu = InRange(m.cpu_usage, p->cpu_min, p->cpu_max);
  const bool gpu = InRange(m.gpu_usage, p->gpu_min, p->gpu_max);
  // CPU or GPU alone can reach at most 30 + 20 + 10 + 10 = 70, which is not above 70, so both must
  // be in range.
  double s = cpu && gpu ? 60 : (cpu || gpu ? 30 : 0);
  if (seen.cpu_variance <= p->cpu_variance_limit) s += 20;
  if (InRange(m.disk_io, p->disk_min, p->disk_max)) s += 10;
  if (seen.memory_change <= p->memory_change_limit) s += 10;
  *score = s / 100;
  return s > 70;
}

double SystemStateDetector::ComputeStateConfidence(SystemState state, const Observation& seen) const {
  const StateProfile* p = FindProfile(state);
  if (state == SystemState::UNKNOWN || p == nullptr) return 0.0;
  const StateMetrics& m = *seen.metrics;
  // A state without known programs gets half the share, so their absence neither helps nor rules
  // it out.
  double process_share = 0.5;
  if (!p->process_patterns.empty()) {
    // The share is taken of all listed patterns. One of the eight WORKING programs gives 0.125, so
    // even with all ranges met the confidence is 0.4 * 0.125 + 0.6 = 0.65.
    process_share = std::min(1.0, static_cast<double>(CountMatchingProcesses(seen.names, p->process_patterns)) /
                                      static_cast<double>(p->process_patterns.size()));
  }
  double range_share = 0.0;
  if (InRange(m.cpu_usage, p->cpu_min, p->cpu_max)) range_share += 0.25;
  if (InRange(m.gpu_usage, p->gpu_min, p->gpu_max)) range_share += 0.25;
  if (InRange(m.disk_io, p->disk_min, p->disk_max)) range_share += 0.25;
  if (seen.cpu_variance <= p->cpu_variance_limit) range_share += 0.25;
  return 0.4 * process_share + 0.6 * range_share;
}

SystemState SystemStateDetector::DetectState(const StateMetrics& metrics, double* confidence,
                                             StateDetectionTrace* trace) {
  std::lock_guard lock(mutex_);
  // The new sample goes in first, so it counts in the variance and is the later end of the memory
  // change.
  cpu_history_.push_back(metrics.cpu_usage);
  memory_history_.push_back(metrics.memory_usage);
  while (cpu_history_.size() > kHistoryLength) cpu_history_.pop_front();
  while (memory_history_.size() > kHistoryLength) memory_history_.pop_front();

  Observation seen;
  // Points at the caller's sample, so seen is valid only during this call.
  seen.metrics = &metrics;
  seen.cpu_variance = ComputeVariance(cpu_history_);
  if (memory_history_.size() >= 2) {
    // The absolute difference of the two latest samples, so a drop counts like a rise.
    seen.memory_change = std::fabs(memory_history_.back() - memory_history_[memory_history_.size() - 2]);
  }
  seen.names = metrics.process_names;
  seen.names.insert(seen.names.end(), metrics.other_process_names.begin(), metrics.other_process_names.end());

  const StateMetrics& m = metrics;
  std::vector<std::pair<SystemState, double>> candidates;
  const auto profile_score = [&](SystemState state, auto&& score_of, int above) {
    const StateProfile* p = FindProfile(state);
    if (p == nullptr) return;
    // Points in hundredths, so sums such as 20 + 15 + 15 meet a threshold
    // of 50 exactly rather than a hair above it.
    const int points = score_of(*p);
    // The score must lie strictly above the threshold. Dividing by 100 puts it on the 0 to 1 scale
    // of the Is functions, so all candidates can be compared.
    if (points > above) candidates.emplace_back(state, points / 100.0);
  };
  const auto cpu = [&](const StateProfile& p) { return InRange(m.cpu_usage, p.cpu_min, p.cpu_max); };
  const auto gpu = [&](const StateProfile& p) { return InRange(m.gpu_usage, p.gpu_min, p.gpu_max); };
  const auto disk = [&](const StateProfile& p) { return InRange(m.disk_io, p.disk_min, p.disk_max); };
  const auto stable = [&](const StateProfile& p) { return seen.cpu_variance <= p.cpu_variance_limit; };
  const auto steady = [&](const StateProfile& p) { return seen.memory_change <= p.memory_change_limit; };
  const auto named = [&](const StateProfile& p) { return CountMatchingProcesses(seen.names, p.process_patterns) >= 1; };

  // A busy CPU is never idle, however quiet the GPU, disk and memory are
  // (without a GPU they alone would make IDLE score 0.7).
  const StateProfile* idle = FindProfile(SystemState::IDLE);
  const bool cpu_busy = idle != nullptr && !cpu(*idle);
  if (!cpu_busy) {
    profile_score(SystemState::IDLE, [&](const StateProfile& p) {
      return (cpu(p) ? 30 : 0) + (stable(p) ? 20 : 0) + (gpu(p) ? 20 : 0) + (disk(p) ? 15 : 0) +
             (steady(p) ? 15 : 0);
    }, 50);
  }
  // GPU and CPU in range already make 65, and so do the GPU and a known program.
  profile_score(SystemState::GAMING, [&](const StateProfile& p) {
    return (gpu(p) ? 40 : 0) + (cpu(p) ? 25 : 0) + (named(p) ? 25 : 0) + (stable(p) ? 10 : 0);
  }, 60);
  // Shared by the three calls below, each of which sets it before returning true.
  double score = 0.0;
  if (IsCompiling(seen, &score)) candidates.emplace_back(SystemState::COMPILING, score);
  profile_score(SystemState::STREAMING, [&](const StateProfile& p) {
    return (named(p) ? 40 : 0) + (cpu(p) ? 20 : 0) + (gpu(p) ? 20 : 0) + (m.network_download > 1.0 ? 15 : 0) +
           (stable(p) ? 5 : 0);
  }, 50);
  profile_score(SystemState::MAINTENANCE, [&](const StateProfile& p) {
    return (disk(p) ? 40 : 0) + (named(p) ? 30 : 0) + (cpu(p) ? 15 : 0) + (gpu(p) ? 10 : 0) +
           (stable(p) ? 5 : 0);
  }, 50);
  if (IsWorking(seen, &score)) candidates.emplace_back(SystemState::WORKING, score);
  if (IsCryptoMining(seen, &score)) candidates.emplace_back(SystemState::CRYPTO_MINING, score);
  // Two of the signs worth 30 make 60, which is not above the threshold. It takes the third or the
  // 10 points for downloads with few processes.
  profile_score(SystemState::INFECTED, [&](const StateProfile& p) {
    const bool odd_load = (m.cpu_usage > 80 && m.disk_io < 10) || (m.disk_io > 200 && m.cpu_usage < 20);
    return (seen.cpu_variance >= p.cpu_variance_limit ? 30 : 0) +
           (seen.memory_change >= p.memory_change_limit ? 30 : 0) + (odd_load ? 30 : 0) +
           (m.network_download > 5 && m.process_count < 100 ? 10 : 0);
  }, 60);

  SystemState winner = SystemState::UNKNOWN;
  double best = 0.0;
  for (const auto& [state, value] : candidates) {
    // On equal scores the earlier candidate stays, so the order of the checks above decides ties.
    // Without a candidate the winner is UNKNOWN, whose confidence is 0 and can never replace the
    // current state.
    if (value > best) {
      winner = state;
      best = value;
    }
  }
  const double c = ComputeStateConfidence(winner, seen);
  if (confidence != nullptr) *confidence = c;

  const auto now = runtime_->SteadyNow();
  // The cast drops fractions, so 2.9 seconds count as 2 and are not enough.
  const auto since_change = std::chrono::duration_cast<std::chrono::seconds>(now - last_change_).count();
  const SystemState before = current_state_;
  if (winner != current_state_ && c >= 0.5 && since_change >= 3) {
    current_state_ = winner;
    last_change_ = now;
  } else if (current_state_ == SystemState::IDLE && cpu_busy && since_change >= 3) {
    // No profile fits a busy machine well enough to take over from IDLE
    // (an unknown program at full load fits none): it is working.
    current_state_ = SystemState::WORKING;
    // This counts as a change too, so the next one has to wait its three seconds.
    last_change_ = now;
  }
  // This is the winner's confidence, even when the current state was kept and is a different one.
  confidence_ = c;
  if (trace != nullptr) {
    trace->names = seen.names;
    trace->cpu_usage = m.cpu_usage;
    trace->gpu_usage = m.gpu_usage;
    trace->disk_io = m.disk_io;
    trace->history = cpu_history_.size();
    trace->cpu_variance = seen.cpu_variance;
    trace->memory_change = seen.memory_change;
    trace->candidates = candidates;
    trace->winner = winner;
    trace->confidence = c;
    trace->seconds_since_change = since_change;
    // Before and after let a reader of the trace tell a winner that took over from one that was
    // held back.
    trace->before = before;
    trace->after = current_state_;
  }
  return current_state_;
}

SystemState SystemStateDetector::GetCurrentState() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

double SystemStateDetector::GetConfidence() const {
  std::lock_guard lock(mutex_);
  // Belongs to the winner of the latest detection, which need not be the state GetCurrentState
  // returns.
  return confidence_;
}

}  // namespace Brenmoor::CHE
