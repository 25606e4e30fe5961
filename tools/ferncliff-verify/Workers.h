// The threads a long log's work is shared on: started once, as the log is
// read, and used by every part that works side by side (the replays, the
// digest checks, the reports' runs of events). Starting a dozen threads one
// after another cost a long log's run about a millisecond, and they came up
// late; these start one another, off the thread that reads the log.
//
// Every use is written so that the calling thread can do all of the work
// by itself: a worker only helps, so that a machine that gives no thread
// (or gives it late) still gets everything done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace ferncliff::verify {

class Workers {
 public:
  // Starts `threads` threads (none for 0) without waiting for them.
  explicit Workers(size_t threads);
  // Drops the jobs not yet begun and tells the threads to end, without
  // waiting for them (at the end of a run, joining them kept it waiting for
  // each thread to wake): a job begun has been waited for by whoever
  // posted it, and the threads hold only what they share here.
  ~Workers();
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  size_t size() const { return wanted_; }
  // Runs `job` on a worker once one is free (never, if none starts or the
  // workers end first: a job must only help).
  void Post(std::function<void()> job);

 private:
  struct Shared;
  static void Start(const std::shared_ptr<Shared> &shared);
  static void Run(const std::shared_ptr<Shared> &shared);

  const size_t wanted_;
  std::shared_ptr<Shared> shared_;
};

// Runs `body` on this thread and on up to `helpers` workers at the same
// time; returns once every run of it has returned. `body` must share its
// work by claiming pieces of it, so that this thread's run alone does all
// that no worker claims. With no workers, `body` runs here only.
void Together(Workers *workers, size_t helpers, const std::function<void()> &body);

}  // namespace ferncliff::verify
