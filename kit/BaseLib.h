// String helpers and processor primitives of the kit.
#pragma once

#include <Base.h>

// Maximum ASCII string length the string helpers accept; 0 means no limit.
inline constexpr UINTN PcdMaximumAsciiStringLength = 0;

// Number of characters before the terminating NUL.
UINTN AsciiStrLen(CONST CHAR8 *String);
// AsciiStrLen + 1: the string with its NUL.
UINTN AsciiStrSize(CONST CHAR8 *String);

// Executes the breakpoint instruction and returns when the processor resumes.
VOID CpuBreakpoint(VOID);
// Spin-loop hint (PAUSE); on the host it lets the simulator see a loop that
// makes no progress.
VOID CpuPause(VOID);
