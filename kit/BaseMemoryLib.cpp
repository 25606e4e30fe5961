/*
 * Byte-by-byte memory helpers that need no alignment from their callers. ZeroMem fills through
 * SetMem, and CompareGuid copies both GUIDs into aligned locals through CopyMem before comparing
 * them.
 */
#include "kit/BaseMemoryLib.h"

VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  UINT8 *Destination = (UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  if (Destination == Source || Length == 0) {
    return DestinationBuffer;
  }
  // Copy backwards when the destination overlaps the source's tail.
  if (Destination > Source && Destination < Source + Length) {
    // Length is decremented before the body uses it, so the last byte moves first. Moving 4 bytes
    // from offset 0 to offset 2 saves bytes 3 and 2 before they are overwritten.
    while (Length-- != 0) {
      Destination[Length] = Source[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  }
  return DestinationBuffer;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  CONST UINT8 *Left = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8 *Right = (CONST UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      // Widening to INTN first keeps the sign: 0x01 against 0xFF gives -254.
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  UINT64 Left[2];
  UINT64 Right[2];
  // Through copies: a GUID need not be 8-byte aligned.
  CopyMem(Left, Guid1, sizeof(Left));
  CopyMem(Right, Guid2, sizeof(Right));
  return (BOOLEAN)(Left[0] == Right[0] && Left[1] == Right[1]);
}
