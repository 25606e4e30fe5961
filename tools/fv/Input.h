// A file a tool takes as input, read whole: firmware images, FFS files,
// variable stores, certificates and PE images.
#pragma once

#include <stdexcept>
#include <string>

#include "tools/fv/Ffs.h"

namespace ferncliff::fv {

// A file that does not exist or whose read failed; what() names it and why.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A regular file's bytes. What is not one (a folder, a FIFO, a device) or is
// larger than `limit` is refused (Refused) before a byte is read.
Bytes ReadInput(const std::string &path, size_t limit);

}  // namespace ferncliff::fv
