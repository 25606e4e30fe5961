// Module glue of the measurement driver image.
#pragma once

#include <Uefi.h>

// The image entry point the firmware calls once: constructors, module
// entry, and the destructor when the module entry fails. Returns the module
// entry point's status.
extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);

// Runs the thirteen library constructors in order; a failure is reported
// and never skips the constructors after it.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// MeasurementDriverEntry's status, unchanged.
EFI_STATUS RunModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runs the one destructor (removal of the debug-mask protocol).
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

RETURN_STATUS EmptyBaseLibConstructor(VOID);
EFI_STATUS EFIAPI EmptyLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
