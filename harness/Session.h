// The steps both flavours of the harness take around the driver, whether
// they start it themselves (the application) or the firmware dispatches it
// (the DXE driver): what the VM presents, the trace device's path made ready
// and put back, and what only the harness can read afterwards.
#pragma once

#include <Uefi.h>

#include "harness/PciPath.h"

namespace harness {

// "vm ..." lines: what the VM presents where a machine file describes the
// hardware; the host side compares it with the machine it adjusted.
void ReportVirtualMachine();
// "vm KEY present in-smm 0 (Success) table 0 (Unsupported)", or "vm KEY
// absent": SMM Base2 as a driver started now finds it.
void ReportSmmBase2(CONST CHAR8 *Key);

// Finds the trace device's path and, when the firmware has given it buses,
// takes them away (after disconnecting the endpoint's driver, when
// Disconnect), so the driver finds the path as on a fresh platform; checks
// that nothing else decodes the trace memory. Stops the run when there is no
// root port at 0:14.0 or the memory is taken.
TracePath PrepareTracePath(bool Disconnect);

// Gives the trace window a header and position 0; false when the endpoint
// does not answer.
bool ResetTraceWindow();

// After the driver: the trace window's text (when Window), what the USB
// serial adapters received, and the path as the firmware had it.
void ReportDriverOutput(const TracePath &Path, bool Window);

}  // namespace harness
