// PCIe memory trace window: debug text appended, scrambled, to a running
// log in a PCI Express device's memory.
#pragma once

#include <Base.h>

// Appends Length bytes of Text on the boot processor; ignored elsewhere.
VOID TraceWindowWrite(CONST CHAR8 *Text, UINTN Length);
