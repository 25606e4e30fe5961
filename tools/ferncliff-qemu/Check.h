// One check of a real-firmware run: what is held to, whether it held, and
// the evidence or the first difference.
#pragma once

#include <string>

namespace ferncliff::qemu {

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

}  // namespace ferncliff::qemu
