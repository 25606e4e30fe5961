#include "tools/ferncliff-verify/Workers.h"

#include <exception>
#include <system_error>

namespace ferncliff::verify {

namespace {

// Threads each new thread starts before it takes jobs: the threads start
// as a tree, a few steps deep, while the first thread goes on.
constexpr size_t kStartedByEach = 2;

}  // namespace

Workers::Workers(size_t threads) : wanted_(threads), threads_(threads) {
  if (threads == 0) return;
  claimed_ = 1;
  Start(0);
}

Workers::~Workers() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return placed_ == claimed_; });
  lock.unlock();
  for (std::thread &thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Workers::Start(size_t slot) {
  try {
    threads_[slot] = std::thread([this] { Run(); });
  } catch (const std::system_error &) {
    // Fewer workers: the work still gets done by those that asked for it.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  placed_++;
  changed_.notify_all();
}

void Workers::Run() {
  for (size_t started = 0; started < kStartedByEach; started++) {
    size_t slot;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || claimed_ >= wanted_) break;
      slot = claimed_++;
    }
    Start(slot);
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void Workers::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  jobs_.push_back(std::move(job));
  changed_.notify_one();
}

void Together(Workers *workers, size_t helpers, const std::function<void()> &body) {
  if (workers == nullptr || workers->size() == 0 || helpers == 0) return body();
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    const std::function<void()> *body = nullptr;
    size_t running = 0;
    bool closed = false;  // a helper that begins now has nothing to do
    std::exception_ptr error;
  };
  const auto shared = std::make_shared<Shared>();
  shared->body = &body;
  for (size_t i = 0; i < helpers && i < workers->size(); i++) {
    workers->Post([shared] {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->closed) return;
        shared->running++;
      }
      std::exception_ptr error;
      try {
        (*shared->body)();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (error && !shared->error) shared->error = error;
      if (--shared->running == 0) shared->done.notify_all();
    });
  }
  std::exception_ptr error;
  try {
    body();
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->closed = true;
  shared->done.wait(lock, [&] { return shared->running == 0; });
  if (!error) error = shared->error;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace ferncliff::verify
