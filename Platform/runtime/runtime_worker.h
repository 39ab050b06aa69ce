#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

// One thread of a runtime that stays and runs the work handed to it, one
// piece after the other, for work that comes back every second or so: a
// thread started for each piece costs the kernel more than many a piece.
// The thread starts with the first piece and ends at Stop; a piece handed in
// after Stop starts it again. `runtime` outlives the worker.
class RuntimeWorker {
 public:
  RuntimeWorker(Runtime& runtime, std::string name);
  // Stops.
  ~RuntimeWorker();

  RuntimeWorker(const RuntimeWorker&) = delete;
  RuntimeWorker& operator=(const RuntimeWorker&) = delete;

  // Runs `work` on the worker's thread once the pieces handed in before have
  // run; the task gives its result or what it threw, as RunInBackground's
  // does. Throws std::system_error when the thread cannot be started.
  template <class Work>
  auto Run(Work&& work) -> BackgroundTask<std::invoke_result_t<std::decay_t<Work>&>> {
    using Result = std::invoke_result_t<std::decay_t<Work>&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    std::future<Result> result = task->get_future();
    Post([task] { (*task)(); });
    return BackgroundTask<Result>(std::move(result), RuntimeThread());
  }

  // Lets the piece in progress finish, drops those not started (their tasks
  // end with std::future_error) and joins the thread.
  void Stop();

  // Whether the thread runs now, for tests.
  bool Running() const;

 private:
  void Post(std::function<void()> piece);
  void Serve();

  Runtime& runtime_;
  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> pieces_;  // under lock_
  bool stopping_ = false;                     // under lock_
  RuntimeThread thread_;                      // under lock_
};

}  // namespace brenmoor::platform
