// The measurement driver's module entry point, its End-of-DXE arming and the
// measurement walk it runs.
#pragma once

#include <Uefi.h>

// The memory-map copy the walk reads; set by the entry point, never freed.
extern VOID *mSystemMemoryMapCopy;

// Declines to arm (EFI_SUCCESS) when integrity mode is on or no PMem exists;
// EFI_LOAD_ERROR without a SysHost record or memory-map copy; otherwise arms
// the End-of-DXE measurement and returns EFI_SUCCESS.
EFI_STATUS EFIAPI MeasurementDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// End-of-DXE notification: runs the walk once, then closes its event.
VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context);
// Measures every PMem DIMM into PCR 2 with its device-security event.
VOID MeasurePmemFirmware(VOID);
// SPDM base hash algorithm code of a TPM algorithm: SHA-256 1, SHA-384 2,
// anything else 0.
UINT32 MapTpmHashAlgorithm(UINT16 Algorithm);
