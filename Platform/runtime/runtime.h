#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

// Time, waits and threads for every component: one object that a component
// takes in its options, so that its tests hand in a fake and move time by
// hand, and so that every thread of ours gets its name, its crash signal
// stack and a catch-all border in one place.

namespace brenmoor::platform {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A stop request that ends every wait on it at once. Copies share one
// request; it is only ever set, never cleared.
class StopSignal {
 public:
  StopSignal();

  void Request() const;
  bool Requested() const;

  // A signal nobody can request: for a wait that only time ends.
  static const StopSignal& Never();

  // What a runtime waits on: the request and the condition that announces it.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool requested = false;  // under `lock`
  };
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// A thread started by a runtime. Joins on destruction unless joined or
// detached before, so leaving a scope early never ends the process.
class RuntimeThread {
 public:
  RuntimeThread() = default;
  explicit RuntimeThread(std::thread thread) : thread_(std::move(thread)) {}
  RuntimeThread(RuntimeThread&&) noexcept = default;
  RuntimeThread& operator=(RuntimeThread&& other) noexcept;
  ~RuntimeThread() { Join(); }

  bool Joinable() const { return thread_.joinable(); }
  // Waits for the thread's end; nothing when not joinable. A thread never
  // joins itself: called on its own thread, this detaches it instead.
  void Join();
  void Detach();

 private:
  std::thread thread_;
};

// Told when something escapes a thread body: the thread's name and what
// escaped. The thread ends after it; the process goes on.
using ThreadEscapeReporter = std::function<void(std::string_view thread_name, std::string_view what)>;

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual SteadyTime SteadyNow() const = 0;
  virtual SystemTime SystemNow() const = 0;

  // Waits until `duration` has passed on this runtime's steady clock or
  // `stop` is requested, whichever comes first. True when the time passed,
  // false on a stop (also one requested before the call). A zero or negative
  // duration returns at once.
  virtual bool WaitFor(std::chrono::nanoseconds duration, const StopSignal& stop) = 0;

  // Starts `body` on a new thread called `name` (the first 15 bytes are
  // what the system shows), with its own crash signal stack; whatever
  // escapes `body` is reported and ends that thread alone. Throws
  // std::system_error when no thread can be started.
  virtual RuntimeThread StartThread(std::string name, std::function<void()> body) = 0;

  bool WaitUntil(SteadyTime deadline, const StopSignal& stop) { return WaitFor(deadline - SteadyNow(), stop); }
  // A wait that nothing interrupts.
  void Sleep(std::chrono::nanoseconds duration) { WaitFor(duration, StopSignal::Never()); }
};

// The real clocks, waits and threads of this machine; one for the process.
std::shared_ptr<Runtime> SystemRuntime();

// Where the system runtime reports what escapes a thread body: the service
// host points it at its log once the log is open. Until then, and after a
// reset with an empty reporter, it goes to standard error.
void SetThreadEscapeReporter(ThreadEscapeReporter reporter);

// The border of every runtime thread: names the calling thread, gives it a
// crash signal stack, runs `body` and reports whatever escapes it through
// `report` (the process-wide reporter when empty). For runtimes.
void RunThreadBody(const std::string& name, const std::function<void()>& body,
                   const ThreadEscapeReporter& report = {}) noexcept;

// The result of work run on a thread of its own, as std::async gives it:
// the destructor waits for the work, so it never outlives what it uses.
template <class Result>
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(std::future<Result> result, RuntimeThread thread)
      : result_(std::move(result)), thread_(std::move(thread)) {}
  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
      Wait();
      result_ = std::move(other.result_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~BackgroundTask() { Wait(); }

  // Whether there is work whose result has not been taken.
  bool Valid() const { return result_.valid(); }
  bool Ready() const {
    return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits until the work has ended; nothing when there is none.
  void Wait() {
    if (result_.valid()) result_.wait();
    thread_.Join();
  }
  // Waits and hands out the result, rethrowing what the work threw.
  Result Get() {
    Wait();
    return result_.get();
  }

 private:
  std::future<Result> result_;
  RuntimeThread thread_;
};

// Runs `work` on a thread of `runtime` called `name`.
template <class Work>
auto RunInBackground(Runtime& runtime, std::string name, Work&& work)
    -> BackgroundTask<std::invoke_result_t<std::decay_t<Work>&>> {
  using Result = std::invoke_result_t<std::decay_t<Work>&>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
  std::future<Result> result = task->get_future();
  RuntimeThread thread = runtime.StartThread(std::move(name), [task] { (*task)(); });
  return BackgroundTask<Result>(std::move(result), std::move(thread));
}

}  // namespace brenmoor::platform
