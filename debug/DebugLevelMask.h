// The module's debug print level mask: settled once per boot from the
// build setting, the level HOB of the earlier boot phase or four CMOS
// bytes, and published through the debug-mask protocol on the image handle.
#pragma once

#include <Uefi.h>

#include <Protocol/DebugMask.h>

// When non-zero, the mask; no other source is consulted.
inline constexpr UINT32 InitialDebugLevelMask = 0;
// Consulted only when the system table lists no configuration tables:
// bit 63 marks it valid, bits 31..0 are then the mask.
inline constexpr UINT64 FallbackDebugLevelWord = 0;

extern UINT32 mDebugLevelMask;
extern BOOLEAN mDebugLevelSettled;
// The system table given to the first constructor; the debug library's
// constructor stores it again. Null until then.
extern EFI_SYSTEM_TABLE *mDebugSystemTable;
extern EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol;

// Settles the mask where the build setting, the fallback word or a level
// HOB decides it, keeps SystemTable and installs the debug-mask protocol on
// ImageHandle. Returns the installation status; the mask works either way.
EFI_STATUS EFIAPI DebugLevelMaskConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The constructor's work with the fallback word given as FallbackWord.
EFI_STATUS InitializeDebugLevelMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                    UINT64 FallbackWord);
// Removes the debug-mask protocol from ImageHandle through SystemTable's
// boot services. Returns the removal status.
EFI_STATUS EFIAPI DebugLevelMaskDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The mask a message's level is tested against: InitialDebugLevelMask
// before the constructor has run; otherwise the current mask, settling it
// from CMOS first when it is still unsettled and the caller runs at or
// below TPL_CALLBACK.
UINT32 GetDebugPrintErrorLevel(VOID);

// Stores the current mask, zero-extended, in *CurrentDebugMask:
// EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null pointer.
EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
// Replaces the mask with the low 32 bits of NewDebugMask; EFI_SUCCESS.
EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
