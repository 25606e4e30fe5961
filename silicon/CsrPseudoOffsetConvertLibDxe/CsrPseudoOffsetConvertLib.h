// Converts CSR pseudo-offsets through the CSR access protocol that another
// driver publishes; in this image only the lookup of that protocol is used.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gCsrAccessProtocolGuid = {
    0x07E53E7B, 0xE480, 0x480D, {0xB7, 0x4D, 0x21, 0xAE, 0x17, 0x9B, 0x71, 0x78}};

// The CSR access protocol's interface (owned by its publisher, opaque
// here); null until the constructor has found it.
extern VOID *mCsrAccess;

// EFI_SUCCESS with mCsrAccess set when the CSR access protocol exists;
// otherwise the lookup's error (EFI_NOT_FOUND), reported through
// ASSERT_EFI_ERROR, with mCsrAccess left null. ImageHandle and SystemTable
// are not read.
EFI_STATUS EFIAPI CsrPseudoOffsetConvertLibConstructor(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable);
