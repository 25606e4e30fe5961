// What the driver holds of the firmware while it runs: its image, the
// handles it installs protocols on and the memory it allocates. The host
// side needs them to tell a debug firmware's complaints about the driver
// from those about anyone else. The boot services the driver allocates and
// installs through are wrapped from its load to the end of End of DXE;
// calls that do not come from the driver's image pass straight through.
#pragma once

#include <Uefi.h>

namespace harness {

// Starts watching the driver whose image handle is Image and whose image
// occupies [Base, Base + Size); reports "driver-image HANDLE BASE SIZE".
// Call it between the image's load and its start.
void WatchDriver(EFI_HANDLE Image, UINT64 Base, UINT64 Size);

// Stops watching, puts the firmware's services back (unless someone wrapped
// them after the harness) and reports what the driver holds: a
// "driver-handle HANDLE" line per handle and a "driver-memory pool|pages
// BASE SIZE" line per allocation it has not freed, then "driver-holdings
// LISTED DROPPED FREED" (DROPPED: allocations the harness had no room for).
void ReportDriverHoldings();

}  // namespace harness
