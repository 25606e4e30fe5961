// Reading the HOB list that the earlier boot phase handed over.
#pragma once

#include <Uefi.h>

// The first HOB of the list, found through the configuration table by the
// constructor; null when the system table lists no HOB list.
extern VOID *mHobList;

// Finds the HOB list in the configuration table; always EFI_SUCCESS.
EFI_STATUS EFIAPI DxeHobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first HOB as SystemTable's configuration table lists it, or null. For
// code that runs before the constructor (or without it).
VOID *FindHobList(CONST EFI_SYSTEM_TABLE *SystemTable);

VOID *GetHobList(VOID);
// The first HOB of Type at or after HobStart, or null. The walk ends at the
// end-of-list HOB and at a HOB shorter than its generic header, so a
// corrupt length cannot make it loop or step backwards.
VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart);
// The first GUID extension HOB named Guid at or after HobStart, or null.
VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);
// The first GUID extension HOB named Guid in the whole list, or null.
VOID *GetFirstGuidHob(CONST EFI_GUID *Guid);
