// Child processes for the host tools: started without a shell, bounded in
// time, stopped by process id, and never outliving the tool that started
// them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace ferncliff::process {

using Clock = std::chrono::steady_clock;

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd &&other) noexcept : fd_(other.Release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The program's file: itself when the name has a slash, else the first
// executable of that name in PATH or in `extra` folders; "" when none.
std::string FindProgram(const std::string &program, const std::vector<std::string> &extra = {});

struct SpawnOptions {
  // NAME=VALUE entries that replace (or add to) the tool's environment.
  std::vector<std::string> env;
  // Descriptors the child gets: each `from` moved to `to`.
  std::vector<std::pair<int, int>> dups;
  // Whether output_path is truncated first, or appended to.
  bool truncate = false;
};

// Starts `file` with args (argv[0] included) and the tool's environment as
// `options` changes it, standard input from /dev/null, standard output and
// error into output_path. The child is killed when the tool dies. Throws
// std::runtime_error when it cannot start.
pid_t Spawn(const std::string &file, const std::vector<std::string> &args,
            const std::string &output_path, const SpawnOptions &options = {});

// Waits up to `limit` for the child to end; true (and *status) once reaped.
bool WaitFor(pid_t pid, Clock::duration limit, int *status);
// Stops the child however it takes: a grace period, SIGTERM, then SIGKILL.
void Stop(pid_t pid, Clock::duration grace);

struct Result {
  bool finished = false;  // false: killed at the time limit, or on `stop`
  bool stopped = false;   // killed because `stop` was set
  int status = 0;         // waitpid status
  std::string output;     // standard output and error together
  bool ok() const;        // finished with exit status 0
};
// Runs a program to its end, at most `limit`; its output is kept. When
// `stop` (a flag a signal handler sets, say) becomes true, the program is
// killed at once.
Result Run(const std::string &file, const std::vector<std::string> &args, Clock::duration limit,
           const std::string &scratch_folder, const std::atomic<bool> *stop = nullptr);

// "exited with status 1", "was killed by signal 9".
std::string ExitText(int status);
std::string Errno(int error);

}  // namespace ferncliff::process
