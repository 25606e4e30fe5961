/*
 * Starts child processes by fork and exec, waits for them against a deadline and kills those that
 * overstay. Run is the whole path: it starts the program through Spawn with its output going to a
 * file, polls with WaitFor, ends an overdue child with Stop and reads the file back. Once WaitFor
 * or Stop has reaped a pid, the number may pass to another process and must not be signalled
 * again.
 */
#include "tools/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace ferncliff::process {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(5);
constexpr auto kTermWait = std::chrono::milliseconds(2000);
// How often Run looks at its stop flag.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what); }

}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string Errno(int error) { return std::strerror(error); }

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

// finished is needed because status starts at 0, which reads as a normal exit with status 0 even
// when the child was killed at the limit.
bool Result::ok() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string FindProgram(const std::string &program, const std::vector<std::string> &extra) {
  if (program.find('/') != std::string::npos) return program;
  const char *path = std::getenv("PATH");
  std::vector<std::string> folders;
  // An empty PATH element means the current folder: "/a::/b" yields /a, . and /b, and the extra
  // folders are searched last.
  std::stringstream list(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(list, folder, ':')) folders.push_back(folder.empty() ? "." : folder);
  folders.insert(folders.end(), extra.begin(), extra.end());
  for (const std::string &each : folders) {
    std::string candidate = each + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

pid_t Spawn(const std::string &file, const std::vector<std::string> &args,
            const std::string &output_path, const SpawnOptions &options) {
  // Everything the child needs is prepared here: between fork and exec it
  // only calls functions that are safe there.
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char **entry = environ; entry && *entry; entry++) {
    std::string inherited = *entry;
    // The name keeps its '=': PATH=/x among the options drops an inherited PATH=/bin, while
    // PATHEXT=y does not.
    std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced =
        std::any_of(options.env.begin(), options.env.end(),
                    [&](const std::string &set) { return set.compare(0, name.size(), name) == 0; });
    if (!replaced) env.push_back(inherited);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char *> envp;
  for (const std::string &entry : env) envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);
  Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(open(output_path.c_str(),
              O_WRONLY | O_CREAT | O_CLOEXEC | (options.truncate ? O_TRUNC : O_APPEND), 0600));
  if (null_in.get() < 0 || out.get() < 0) Fail("cannot open " + output_path + ": " + Errno(errno));
  int report[2];
  // A successful exec closes the child's write end, so the parent reads end of file; a failed one
  // sends errno through it.
  if (pipe2(report, O_CLOEXEC) != 0) Fail("pipe: " + Errno(errno));
  Fd report_read(report[0]), report_write(report[1]);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) Fail("fork: " + Errno(errno));
  if (pid == 0) {
    // The parent may have died before prctl took effect, and then no signal would come; the
    // changed parent id shows it. The signal follows the thread that forked, so that thread must
    // outlive the child.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    bool moved = dup2(null_in.get(), 0) == 0 && dup2(out.get(), 1) == 1 && dup2(out.get(), 2) == 2;
    // After a failed dup2 the rest are short-circuited, so errno still holds its error for the
    // report below.
    for (const auto &[from, to] : options.dups) moved = moved && dup2(from, to) == to;
    if (moved) execve(file.c_str(), argv.data(), envp.data());
    int error = errno;
    ssize_t ignored = write(report_write.get(), &error, sizeof(error));
    (void)ignored;
    _exit(127);
  }
  // The parent's copy must be closed first, or the read below would never see end of file.
  report_write.Reset();
  int error = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Fail("cannot start " + file + ": " + Errno(error));
  }
  return pid;
}

bool WaitFor(pid_t pid, Clock::duration limit, int *status) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
}

void Stop(pid_t pid, Clock::duration grace) {
  // kill with 0 or a negative pid would signal whole process groups.
  if (pid <= 0) return;
  int status = 0;
  if (WaitFor(pid, grace, &status)) return;
  kill(pid, SIGTERM);
  if (WaitFor(pid, kTermWait, &status)) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result Run(const std::string &file, const std::vector<std::string> &args, Clock::duration limit,
           const std::string &scratch_folder, const std::atomic<bool> *stop) {
  std::string output_path = scratch_folder + "/run-output.txt";
  // Spawn appends by default, so old output must go first. Overlapping Runs need different scratch
  // folders, as the file name is fixed.
  unlink(output_path.c_str());
  Result result;
  pid_t pid = Spawn(file, args, output_path);
  Clock::time_point deadline = Clock::now() + limit;
  // Each round lasts up to 50 ms, so stop and the limit are both noticed that late: a limit of 120
  // ms ends near 150.
  while (!(result.finished = WaitFor(pid, kStopSlice, &result.status))) {
    if (stop && *stop) {
      result.stopped = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (Clock::now() >= deadline) {
      Stop(pid, std::chrono::milliseconds(0));
      break;
    }
  }
  std::ifstream in(output_path, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(in), {});
  unlink(output_path.c_str());
  return result;
}

}  // namespace ferncliff::process
