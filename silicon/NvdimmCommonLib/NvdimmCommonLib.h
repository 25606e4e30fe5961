// A private copy of the system memory map left by the earlier boot phase.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gSystemMemoryMapHobGuid = {
    0xF8870015, 0x6994, 0x4B98, {0x95, 0xA2, 0xBD, 0x56, 0xDA, 0x91, 0xC0, 0x7F}};

// Size of the system memory map record, copied whole.
inline constexpr UINTN SYSTEM_MEMORY_MAP_SIZE = 36740;

// The copy; null until the constructor obtained and filled it.
extern VOID *mSystemMemoryMap;

// Copies the map into pool (SMM pool when running in SMM). Returns the
// allocation's status; EFI_NOT_FOUND (after an assertion) when the map HOB is
// missing or holds a zero address, in which case no buffer is kept.
RETURN_STATUS NvdimmCommonLibConstructor(VOID);
// The copy, or null when there is none.
VOID *GetSystemMemoryMap(VOID);
