// The address of the memory reference code's SysHost record, through the
// static pointer table the earlier boot phase hands over in a GUID HOB.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gStaticPointerTableHobGuid = {
    0xA6A8D25B, 0xFAB2, 0x411A, {0x98, 0x77, 0xFE, 0x9F, 0xE4, 0x07, 0xC7, 0xBA}};

// Slot of the SysHost record's address in the static pointer table.
inline constexpr UINTN STATIC_POINTER_SLOT_SYSHOST = 7;

// The static pointer table (the HOB's data); null until the constructor
// found the HOB.
extern UINT64 *mStaticPointerTable;

// Finds the static pointer table HOB once. EFI_SUCCESS, or EFI_NOT_FOUND
// (after an assertion) when there is none. A corrupt table stops the boot.
RETURN_STATUS SysHostPointerLibConstructor(VOID);
// Returns only when the table address, its HOB and the HOB's name are sound;
// otherwise asserts and enters the dead loop.
VOID ValidateStaticPointerTable(VOID);
// Slot 7 of the table, read afresh on every call; null without a table.
UINT64 GetSysHostPointer(VOID);
