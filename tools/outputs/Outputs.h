// The files a run writes, as one set: every path is checked before the
// boot, and either all outputs are written or none is left behind.
//
// A regular file or a new path is written to a temporary file in the same
// folder and renamed into place once every output is ready. Standard
// output ("-"), a device such as /dev/null and a named pipe are written
// through, never replaced; a symbolic link is followed (a dangling one to
// the file it names), and the link is left as it is.
//
// A named pipe is given a bounded wait: for a program to open it for
// reading, then for that program to take each part of the output.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferncliff {

// An output that cannot be used; what() names the option and the path.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mistake in the options rather than a place that cannot be written: an
// empty name.
class OutputArgumentError : public OutputError {
 public:
  using OutputError::OutputError;
};

// Two outputs that name the same place.
class OutputClash : public OutputArgumentError {
 public:
  using OutputArgumentError::OutputArgumentError;
};

// How long a named pipe may go without a reader, or without taking any of
// what is written to it.
inline constexpr std::chrono::milliseconds kPipeReaderWait{5000};

class OutputSet {
 public:
  explicit OutputSet(std::chrono::milliseconds pipe_wait = kPipeReaderWait)
      : pipe_wait_(pipe_wait) {}
  ~OutputSet();
  OutputSet(const OutputSet &) = delete;
  OutputSet &operator=(const OutputSet &) = delete;

  // Adds an output for `option` ("--json"); throws OutputError when the
  // path cannot be written (no folder, a folder, no permission, a loop of
  // links), OutputArgumentError for an empty path, OutputClash when it
  // names the same place as an output added before.
  void Add(const std::string &option, const std::string &path);
  // Writes one output's bytes into the stream it is given, as they are
  // made (a long report is never held whole); it may throw.
  using Producer = std::function<void(std::FILE *)>;

  // Writes every output's bytes, in the order added; `bytes[i]` belongs to
  // the i-th output. Throws OutputError after removing whatever this call
  // wrote, so no partial set is left.
  void WriteAll(const std::vector<std::string> &bytes);
  // The same, each output's bytes made by `producers[i]`.
  void WriteAllFrom(const std::vector<Producer> &producers);
  size_t size() const { return outputs_.size(); }

 private:
  struct Output {
    std::string option, path;
    std::string target;     // where the bytes go: the path, or a link's target
    bool through = false;   // written in place: standard output, device, FIFO
    bool pipe = false;      // a named pipe
    std::string temporary;  // set while a temporary file exists
    bool created = false;   // the path did not exist before
  };
  void RemoveTemporaries();
  // Opens a named pipe for writing once a reader has it open; -1 with
  // errno set otherwise (ENXIO: no reader within the wait).
  int OpenPipe(const std::string &path) const;

  std::chrono::milliseconds pipe_wait_;
  std::vector<Output> outputs_;
};

// Writes `bytes` to `path` as a one-output set. Throws OutputError.
void WriteFileAtomically(const std::string &path, const std::string &bytes);

}  // namespace ferncliff
