#include "tools/outputs/Outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace ferncliff {
namespace {

namespace fs = std::filesystem;

std::string Errno() { return std::strerror(errno); }

// Writes all of `bytes` to fd; false with errno set otherwise.
bool WriteAllTo(int fd, const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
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
  if (path.empty()) refuse("no file name");
  if (path == "-") {
    output.through = true;
  } else {
    if (path.back() == '/') refuse("names a folder, not a file");
    std::error_code error;
    // A link is followed: its target is what gets written.
    fs::path target = fs::weakly_canonical(fs::absolute(path), error);
    if (error) refuse("cannot be written: " + error.message());
    output.target = target.string();
    struct stat info {};
    if (stat(output.target.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) refuse("is a folder, not a file");
      output.through = !S_ISREG(info.st_mode);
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
      if (stat(folder.c_str(), &parent) != 0) refuse("cannot be written: " + Errno());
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

void OutputSet::WriteAll(const std::vector<std::string> &bytes) {
  if (bytes.size() != outputs_.size()) throw std::logic_error("one text per output");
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
    bool written = WriteAllTo(fd, bytes[i]) && fsync(fd) == 0;
    std::string why = written ? "" : Errno();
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
      std::cout << bytes[i];
      std::cout.flush();
      if (!std::cout) fail(output, "write to standard output failed");
      continue;
    }
    int fd = open(output.target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(output, "cannot be written: " + Errno());
    bool written = WriteAllTo(fd, bytes[i]);
    std::string why = written ? "" : Errno();
    close(fd);
    if (!written) fail(output, "write failed: " + why);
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
