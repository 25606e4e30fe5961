// Hostile machine files: refused with a MachineFileError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/ferncliff-sim/MachineFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    ferncliff::ParseMachine(std::string(reinterpret_cast<const char *>(data), size), "fuzz",
                            "/nonexistent");
  } catch (const ferncliff::MachineFileError &) {
  }
  return 0;
}
