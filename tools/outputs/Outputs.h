// The files a run writes, as one set: every path is checked before the
// boot, and either all outputs are written or none is left behind.
//
// A regular file or a new path is written to a temporary file in the same
// folder and renamed into place once every output is ready. Standard
// output ("-"), a device such as /dev/null, a named pipe and the target of
// a symbolic link are written through, never replaced.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ferncliff {

// An output that cannot be used; what() names the option and the path.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Two outputs that name the same place: a mistake in the options.
class OutputClash : public OutputError {
 public:
  using OutputError::OutputError;
};

class OutputSet {
 public:
  OutputSet() = default;
  ~OutputSet();
  OutputSet(const OutputSet &) = delete;
  OutputSet &operator=(const OutputSet &) = delete;

  // Adds an output for `option` ("--json"); throws OutputError when the
  // path cannot be written (no folder, a folder, no permission) or names
  // the same place as an output added before.
  void Add(const std::string &option, const std::string &path);
  // Writes every output's bytes, in the order added; `bytes[i]` belongs to
  // the i-th output. Throws OutputError after removing whatever this call
  // wrote, so no partial set is left.
  void WriteAll(const std::vector<std::string> &bytes);
  size_t size() const { return outputs_.size(); }

 private:
  struct Output {
    std::string option, path;
    std::string target;     // where the bytes go: the path, or a link's target
    bool through = false;   // written in place: standard output, device, FIFO
    std::string temporary;  // set while a temporary file exists
    bool created = false;   // the path did not exist before
  };
  void RemoveTemporaries();

  std::vector<Output> outputs_;
};

// Writes `bytes` to `path` as a one-output set. Throws OutputError.
void WriteFileAtomically(const std::string &path, const std::string &bytes);

}  // namespace ferncliff
