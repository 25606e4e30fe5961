// Memory copy, fill and compare helpers.
#pragma once

#include <Base.h>

// Copies Length bytes; the areas may overlap. Returns DestinationBuffer.
VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
// Fills Length bytes with zero. Returns Buffer.
VOID *ZeroMem(VOID *Buffer, UINTN Length);
// Fills Length bytes with Value. Returns Buffer.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// 0 when equal, else the difference of the first differing bytes.
INTN CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
// TRUE when both GUIDs are equal, compared as two 64-bit halves.
BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
