#include "tools/outputs/Outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace ferncliff {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel follows them

std::string Errno() { return std::strerror(errno); }

std::string Duration(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                  : std::to_string(wait.count()) + " ms";
}

// The file `path` names: its symbolic links followed, a dangling one to the
// path it names, with the folders on the way made canonical. Throws
// std::filesystem::filesystem_error, or std::runtime_error for a loop.
std::string FinalTarget(const std::string &path) {
  auto canonical_in_folder = [](const fs::path &p) {
    return fs::weakly_canonical(p.parent_path()) / p.filename();
  };
  fs::path current = canonical_in_folder(fs::absolute(path));
  for (int hops = 0; fs::is_symlink(fs::symlink_status(current)); hops++) {
    if (hops == kMaxLinks) throw std::runtime_error("too many levels of symbolic links");
    const fs::path next = fs::read_symlink(current);
    // A relative target is taken from the link's own folder.
    current = canonical_in_folder(next.is_absolute() ? next : current.parent_path() / next);
  }
  return current.string();
}

// Writes all of `bytes` to a named pipe opened without blocking, giving the
// reader up to `wait` to take each part; false with `why` otherwise.
bool WriteToPipe(int fd, const char *data, size_t size, std::chrono::milliseconds wait,
                 std::string *why) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      *why = "the program reading the named pipe closed it";
      return false;
    }
    if (n < 0 && errno != EAGAIN) {
      *why = Errno();
      return false;
    }
    pollfd ready{fd, POLLOUT, 0};
    const int got = poll(&ready, 1, (int)wait.count());
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      *why = "the program reading the named pipe took nothing for " + Duration(wait);
      return false;
    }
    if (got < 0) {
      *why = Errno();
      return false;
    }
  }
  return true;
}

// SIGPIPE ignored while it lives, so that a reader that goes away is an
// error to report rather than the end of the program.
class NoSigpipe {
 public:
  NoSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~NoSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
  NoSigpipe(const NoSigpipe &) = delete;
  NoSigpipe &operator=(const NoSigpipe &) = delete;

 private:
  struct sigaction old_ {};
};

// Writes all of the bytes to fd; false with errno set otherwise.
bool WriteAllTo(int fd, const char *data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

}  // namespace

OutputSet::~OutputSet() { RemoveTemporaries(); }

void OutputSet::Add(const std::string &option, const std::string &path) {
  auto refuse = [&](const std::string &why) {
    throw OutputError(option + " " + path + ": " + why);
  };
  Output output{option, path, path};
  if (path.empty()) throw OutputArgumentError(option + ": the file name is empty");
  if (path == "-") {
    output.through = true;
  } else {
    if (path.back() == '/') refuse("names a folder, not a file");
    // A link is followed: its target is what gets written.
    try {
      output.target = FinalTarget(path);
    } catch (const fs::filesystem_error &error) {
      refuse("cannot be written: " + error.code().message());
    } catch (const std::runtime_error &error) {
      refuse(std::string("cannot be written: ") + error.what());
    }
    struct stat info {};
    if (stat(output.target.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) refuse("is a folder, not a file");
      output.through = !S_ISREG(info.st_mode);
      output.pipe = S_ISFIFO(info.st_mode);
      if (access(output.target.c_str(), W_OK) != 0) refuse("cannot be written: " + Errno());
    } else if (errno == ENOENT) {
      output.created = true;
    } else {
      refuse("cannot be written: " + Errno());
    }
    if (!output.through) {
      // The temporary file goes beside the target, so the rename stays in
      // one file system.
      std::string folder = fs::path(output.target).parent_path().string();
      struct stat parent {};
      if (stat(folder.c_str(), &parent) != 0)
        refuse("cannot be written: " + folder + ": " + Errno());
      if (!S_ISDIR(parent.st_mode)) refuse("cannot be written: " + folder + " is not a folder");
      if (access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse("cannot be written: " + folder + ": " + Errno());
      }
    }
  }
  for (const Output &other : outputs_) {
    if (other.target == output.target) {
      throw OutputClash(option + " " + path + ": the same place as " + other.option + " " +
                        other.path);
    }
  }
  outputs_.push_back(output);
}

namespace {

// Where a producer's stream goes: a temporary file, a device or a named
// pipe, with the reason of the first failure.
struct Sink {
  int fd = -1;
  bool pipe = false;
  std::chrono::milliseconds wait{};
  std::string why;
};

ssize_t SinkWrite(void *cookie, const char *data, size_t size) {
  Sink &sink = *static_cast<Sink *>(cookie);
  const bool written = sink.pipe ? WriteToPipe(sink.fd, data, size, sink.wait, &sink.why)
                                 : WriteAllTo(sink.fd, data, size);
  if (!written) {
    if (sink.why.empty()) sink.why = Errno();
    return 0;  // the stream's error indicator is set
  }
  return (ssize_t)size;
}

// Runs `produce` on a stream into the sink; false with sink.why set when
// anything of it could not be written.
bool Produce(const OutputSet::Producer &produce, Sink &sink) {
  std::FILE *stream = fopencookie(&sink, "w", {nullptr, SinkWrite, nullptr, nullptr});
  if (stream == nullptr) {
    sink.why = Errno();
    return false;
  }
  try {
    produce(stream);
  } catch (const std::exception &error) {
    if (sink.why.empty()) sink.why = error.what();
  }
  const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
  std::fclose(stream);
  if (!flushed && sink.why.empty()) sink.why = "write failed";
  return sink.why.empty();
}

}  // namespace

void OutputSet::WriteAll(const std::vector<std::string> &bytes) {
  std::vector<Producer> producers;
  for (const std::string &text : bytes) {
    producers.push_back([&text](std::FILE *stream) {
      if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        throw std::runtime_error("write failed");
      }
    });
  }
  WriteAllFrom(producers);
}

void OutputSet::WriteAllFrom(const std::vector<Producer> &producers) {
  if (producers.size() != outputs_.size()) throw std::logic_error("one producer per output");
  auto fail = [this](const Output &output, const std::string &why) {
    RemoveTemporaries();
    throw OutputError(output.option + " " + output.path + ": " + why);
  };
  // Files first, into temporary files; only then what cannot be taken back.
  for (size_t i = 0; i < outputs_.size(); i++) {
    Output &output = outputs_[i];
    if (output.through) continue;
    std::string pattern = output.target + ".tmp-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) fail(output, "cannot be written: " + Errno());
    output.temporary = pattern;
    Sink sink{fd};
    bool written = Produce(producers[i], sink);
    std::string why = sink.why;
    if (written && fsync(fd) != 0) {
      written = false;
      why = Errno();
    }
    // A new file gets the usual mode; mkstemp makes it private.
    mode_t mask = umask(0);
    umask(mask);
    struct stat old {};
    mode_t mode = !output.created && stat(output.target.c_str(), &old) == 0 ? (old.st_mode & 07777)
                                                                            : (0666 & ~mask);
    if (written && fchmod(fd, mode) != 0) {
      written = false;
      why = Errno();
    }
    if (close(fd) != 0 && written) {
      written = false;
      why = Errno();
    }
    if (!written) fail(output, "write failed: " + why);
  }
  for (size_t i = 0; i < outputs_.size(); i++) {
    const Output &output = outputs_[i];
    if (!output.through) continue;
    if (output.path == "-") {
      try {
        producers[i](stdout);
      } catch (const std::exception &) {
        // the stream's state says it
      }
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fail(output, "write to standard output failed");
      }
      continue;
    }
    const NoSigpipe no_sigpipe;
    const int fd =
        output.pipe ? OpenPipe(output.target) : open(output.target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && output.pipe && errno == ENXIO) {
      fail(output, "no program opened the named pipe for reading within " + Duration(pipe_wait_));
    }
    if (fd < 0) fail(output, "cannot be written: " + Errno());
    Sink sink{fd, output.pipe, pipe_wait_};
    const bool written = Produce(producers[i], sink);
    close(fd);
    if (!written) fail(output, "write failed: " + sink.why);
  }
  std::vector<std::string> renamed;
  for (Output &output : outputs_) {
    if (output.temporary.empty()) continue;
    if (rename(output.temporary.c_str(), output.target.c_str()) != 0) {
      std::string why = Errno();
      for (const std::string &done : renamed) unlink(done.c_str());
      fail(output, "cannot be written: " + why);
    }
    output.temporary.clear();
    renamed.push_back(output.target);
  }
}

int OutputSet::OpenPipe(const std::string &path) const {
  // Opening without blocking fails (ENXIO) while nobody reads: try again
  // until the wait is over rather than block for ever.
  const auto end = std::chrono::steady_clock::now() + pipe_wait_;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (std::chrono::steady_clock::now() >= end) {
      errno = ENXIO;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void OutputSet::RemoveTemporaries() {
  for (Output &output : outputs_) {
    if (output.temporary.empty()) continue;
    unlink(output.temporary.c_str());
    output.temporary.clear();
  }
}

void WriteFileAtomically(const std::string &path, const std::string &bytes) {
  OutputSet set;
  set.Add("output", path);
  set.WriteAll({bytes});
}

}  // namespace ferncliff
