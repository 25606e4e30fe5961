// Hostile machine files: refused with a MachineFileError, never a crash.
// Relative record paths start at the shipped examples folder, so a file
// that names "records/syshost.bin" really loads a raw dump (and one that
// names an example's JSON gets a record too short).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/ferncliff-sim/MachineFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    ferncliff::ParseMachine(std::string(reinterpret_cast<const char *>(data), size), "fuzz",
                            FERNCLIFF_SOURCE_DIR "/examples");
  } catch (const ferncliff::MachineFileError &) {
  }
  return 0;
}
