// x64 backend of the processor primitives of kit/BaseLib.h.
#include "kit/BaseLib.h"

// The memory clobbers make both calls points where memory is re-read, so a
// loop polling a flag around them cannot be folded into a single load.
VOID CpuBreakpoint(VOID) { __asm__ __volatile__("int3" ::: "memory"); }

VOID CpuPause(VOID) { __asm__ __volatile__("pause" ::: "memory"); }
