// Dual legacy UART output: every byte goes to COM1 (0x3F8) and COM2 (0x2F8).
#pragma once

#include <Base.h>

// Programs both UARTs (after the Super I/O hook). EFI_SUCCESS;
// EFI_DEVICE_ERROR when there is no register base; the hook's error as is.
RETURN_STATUS SerialPortInitialize(VOID);
// Writes NumberOfBytes to both UARTs, polled. Returns NumberOfBytes, or 0
// for a null Buffer, no register base, a zero count (flush) or a UART whose
// FIFOs are not enabled.
UINTN SerialPortWrite(CONST UINT8 *Buffer, UINTN NumberOfBytes);
