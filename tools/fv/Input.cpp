/*
 * Reads one named input whole into memory. stat decides first whether the path is a regular file
 * within the limit, and the size it gives fixes the buffer that the read loop then fills.
 */
#include "tools/fv/Input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferncliff::fv {

Bytes ReadInput(const std::string &path, size_t limit) {
  auto cannot = [&path](int error) {
    return InputError(path + ": cannot be read: " + std::strerror(error));
  };
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw cannot(errno);
  if (S_ISDIR(info.st_mode)) throw Refused(path + ": is a folder, not a file");
  if (!S_ISREG(info.st_mode)) throw Refused(path + ": is not a regular file");
  if ((uint64_t)info.st_size > limit) {
    throw Refused(path + ": " + std::to_string(info.st_size) + " bytes, more than the " +
                  std::to_string(limit) + " an input of this tool may have");
  }
  // Opened after the type checks because opening a FIFO for reading would block until a writer
  // came.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot(errno);
  Bytes bytes((size_t)info.st_size);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the value is kept for the message.
      int error = errno;
      close(fd);
      throw cannot(error);
    }
    if (n == 0) break;
    done += (size_t)n;
  }
  close(fd);
  // A file that changed size while it was read is read as it was at the end.
  bytes.resize(done);
  return bytes;
}

}  // namespace ferncliff::fv
