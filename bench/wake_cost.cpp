// What one wake-up of an idle thread costs this machine, in CPU time charged
// to the thread that wakes, with nothing else of ours running. At rest the
// service does little per wake-up, so its figures are read against this:
// bench/rest_threads.sh gives its switches per second.
//
//   - timed: a thread that sleeps on a condition variable until a deadline
//     1 s after the last (as the collector and gRPC's timer threads do) and
//     does nothing when it wakes;
//   - hand-off: a second thread that the timed one wakes through a condition
//     variable each time (as the collector wakes its workers), and that does
//     nothing either.
//
//   wake_cost [--seconds 20]
//
// Run time comes from each thread's schedstat (nanoseconds the scheduler
// charged it); the two kinds run one after the other.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "Core/shared-utils/src/command_line/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds this thread has run so far; empty without schedstat.
std::optional<unsigned long long> ThreadRunNs() {
  std::ifstream stat("/proc/thread-self/schedstat");
  unsigned long long ns = 0;
  if (!(stat >> ns)) return std::nullopt;
  return ns;
}

struct Charge {
  unsigned long long ns = 0;
  int wakes = 0;
  double PerWakeUs() const { return wakes > 0 ? static_cast<double>(ns) / 1000.0 / wakes : 0.0; }
};

// Sleeps until deadlines one second apart, `seconds` times; with `wake`, also
// wakes that function's thread at each deadline.
Charge SleepOnDeadlines(int seconds, const std::function<void()>& wake) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto before = ThreadRunNs();
  auto next = Clock::now();
  for (int i = 0; i < seconds; ++i) {
    next += std::chrono::seconds(1);
    while (Clock::now() < next) never.wait_until(lock, next);
    if (wake) wake();
  }
  const auto after = ThreadRunNs();
  if (!before || !after) return {};
  return {*after - *before, seconds};
}

Charge HandOff(int seconds) {
  std::mutex mutex;
  std::condition_variable changed;
  int handed = 0;
  bool done = false;
  Charge woken;
  std::thread waiter([&] {
    const auto before = ThreadRunNs();
    // The last wake-up, for the end, is one too.
    int seen = 0;
    int wakes = 0;
    {
      std::unique_lock lock(mutex);
      while (!done) {
        changed.wait(lock, [&] { return handed != seen || done; });
        seen = handed;
        ++wakes;
      }
    }
    const auto after = ThreadRunNs();
    if (before && after) woken = {*after - *before, wakes};
  });
  SleepOnDeadlines(seconds, [&] {
    {
      std::lock_guard lock(mutex);
      ++handed;
    }
    changed.notify_one();
  });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  waiter.join();
  return woken;
}

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "wake_cost",
    "usage: wake_cost [--seconds 20]\n"
    "       wake_cost --help | --version\n"
    "The CPU time one wake-up of an idle thread costs this machine (timed and\n"
    "hand-off wake-ups, one kind after the other).\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      return brenmoor::command_line::RefuseArguments(
          kProgram, "unknown argument, or one without its value: " + std::string(arg));
    }
  }
  if (seconds < 1) {
    std::fprintf(stderr, "--seconds must be at least 1\n");
    return 2;
  }
  Charge timed;
  std::thread sleeper([&] { timed = SleepOnDeadlines(seconds, nullptr); });
  sleeper.join();
  const Charge handed = HandOff(seconds);
  if (timed.wakes == 0 || handed.wakes == 0) {
    std::fprintf(stderr, "no schedstat: the kernel does not tell a thread's run time\n");
    return 1;
  }
  std::printf("timed wake-up, once a second   %7.1f us of CPU each (%d)\n", timed.PerWakeUs(), timed.wakes);
  std::printf("hand-off to a waiting thread   %7.1f us of CPU each (%d)\n", handed.PerWakeUs(), handed.wakes);
  return 0;
}
