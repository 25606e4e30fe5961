// A debug firmware's own output (QEMU's debug console, port 0x402) read for
// what it says of the driver: whether the core loaded and started it,
// whether anything asserted, and whether an error line names the driver's
// file, image, handles or memory, which the harness reports (DriverWatch.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/ferncliff-qemu/Check.h"

namespace ferncliff::qemu {

// The driver's file name in a firmware volume, as the core prints it.
extern const char *const kDriverFileGuidText;

// What the driver held of the firmware, from the harness's report lines
// ("driver-image", "driver-handle", "driver-memory", "driver-holdings").
struct DriverHoldings {
  bool image_known = false;
  uint64_t image_base = 0, image_size = 0;
  std::vector<uint64_t> handles;
  std::vector<std::pair<uint64_t, uint64_t>> memory;  // base, size
  bool complete = false;                              // the harness listed everything it saw
  unsigned dropped = 0;                               // allocations the harness had no room to list
  unsigned freed = 0;  // allocations the driver gave back (not listed)
};
DriverHoldings ParseHoldings(const std::vector<std::string> &report);

// The first assertion in the complete lines of `text` from byte `from` on
// (with the "ASSERT_EFI_ERROR (...)" line before it, when there is one),
// or "". *scanned: where the complete lines end, the next call's `from`.
std::string FirmwareAssertion(const std::string &text, size_t from, size_t *scanned);

// The checks of a debug firmware's output after a run: the core loaded the
// driver's file and started its image; no line asserts; no error line from
// the driver's dispatch on names the driver. `expected_failure` is the
// status text ("Load Error")
// of an entry point the simulator predicts to fail, whose report by the
// core is then no complaint; "" when it succeeds.
std::vector<Check> CheckFirmwareOutput(const std::string &text, const DriverHoldings &driver,
                                       const std::string &expected_failure);

}  // namespace ferncliff::qemu
