#include "Platform/runtime/runtime_worker.h"

namespace brenmoor::platform {

RuntimeWorker::RuntimeWorker(Runtime& runtime, std::string name) : runtime_(runtime), name_(std::move(name)) {}

RuntimeWorker::~RuntimeWorker() { Stop(); }

void RuntimeWorker::Post(std::function<void()> piece) {
  {
    std::lock_guard lock(lock_);
    // A piece that meets a stop in progress is dropped like those queued.
    if (stopping_) return;
    if (!thread_.Joinable()) thread_ = runtime_.StartThread(name_, [this] { Serve(); });
    pieces_.push_back(std::move(piece));
  }
  // Woken once the lock is free: woken under it, the thread would often
  // only go back to sleep until the lock is let go, and wake a second time.
  changed_.notify_one();
}

void RuntimeWorker::Serve() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pieces_.empty(); });
    if (stopping_) return;
    std::function<void()> piece = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    piece();
    // What the piece holds goes before the lock is taken again.
    piece = nullptr;
    lock.lock();
  }
}

void RuntimeWorker::Stop() {
  RuntimeThread thread;
  {
    std::lock_guard lock(lock_);
    if (!thread_.Joinable()) return;
    stopping_ = true;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  thread.Join();
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(lock_);
  dropped.swap(pieces_);
  stopping_ = false;
}

bool RuntimeWorker::Running() const {
  std::lock_guard lock(lock_);
  return thread_.Joinable();
}

}  // namespace brenmoor::platform
