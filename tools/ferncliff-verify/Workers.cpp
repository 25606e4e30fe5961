/*
 * Runs a pool of detached threads that take jobs from one mutex-guarded queue, and spreads a
 * single body of work over the caller and that pool. Owner and threads hold the queue state
 * through a shared_ptr, so it lasts until the last of them lets go. Together posts wrappers round
 * the body, runs the body itself, then turns away wrappers that begin late and waits for those
 * already running.
 */
#include "tools/ferncliff-verify/Workers.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace ferncliff::verify {

namespace {

// Threads each new thread starts before it takes jobs: the threads start
// as a tree, a few steps deep, while the first thread goes on.
constexpr size_t kStartedByEach = 2;

}  // namespace

struct Workers::Shared {
  size_t wanted = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  size_t started = 0;  // threads a starter has begun to start
  bool stop = false;
};

Workers::Workers(size_t threads) : wanted_(threads), shared_(std::make_shared<Shared>()) {
  shared_->wanted = threads;
  if (threads == 0) return;
  shared_->started = 1;
  Start(shared_);
}

Workers::~Workers() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stop = true;
  shared_->jobs.clear();
  shared_->changed.notify_all();
}

void Workers::Start(const std::shared_ptr<Shared> &shared) {
  try {
    std::thread([shared] { Run(shared); }).detach();
  } catch (const std::system_error &) {
    // Fewer workers: the work still gets done by those that asked for it.
  }
}

void Workers::Run(const std::shared_ptr<Shared> &shared) {
  Shared &s = *shared;
  for (size_t started = 0; started < kStartedByEach; started++) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stop || s.started >= s.wanted) break;
      // Claimed under the lock before the thread exists, so no two starters take the same slot.
      // With 7 wanted, the first thread starts two (3 in all) and each of those starts two more,
      // which makes 7.
      s.started++;
    }
    Start(shared);
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
      if (s.stop) return;
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    // Called with the mutex released, so other workers can take jobs meanwhile.
    job();
  }
}

void Workers::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stop) return;
  shared_->jobs.push_back(std::move(job));
  shared_->changed.notify_one();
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
  // Points at the caller's argument: a helper follows it only after raising `running` while
  // `closed` was false, and the caller does not return before `running` is 0 again.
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
  // The caller's own exception wins; otherwise the first one a helper stored is rethrown.
  if (!error) error = shared->error;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace ferncliff::verify
