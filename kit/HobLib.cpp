#include "kit/HobLib.h"

#include <Guids.h>
#include <Pi/Hob.h>

#include "kit/BaseMemoryLib.h"

VOID *mHobList = NULL;

EFI_STATUS EFIAPI DxeHobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A missing HOB list leaves mHobList null; every lookup then finds nothing.
  mHobList = FindHobList(SystemTable);
  return EFI_SUCCESS;
}

VOID *FindHobList(CONST EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gEfiHobListGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

VOID *GetHobList(VOID) { return mHobList; }

VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart) {
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  if (Hob == NULL) {
    return NULL;
  }
  for (;;) {
    UINT16 HobType = GET_HOB_TYPE(Hob);
    UINT16 HobLength = GET_HOB_LENGTH(Hob);
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }
    if (HobType == Type) {
      return (VOID *)Hob;
    }
    // A length below the header would never advance past this HOB.
    if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    Hob += HobLength;
  }
}

VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  while ((Hob = (CONST UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob)) != NULL) {
    UINT16 HobLength = GET_HOB_LENGTH(Hob);
    if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    // Too short to hold a name: it cannot be the HOB asked for.
    if (HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(Guid, GET_GUID_HOB_NAME(Hob))) {
      return (VOID *)Hob;
    }
    Hob += GET_HOB_LENGTH(Hob);
  }
  return NULL;
}

VOID *GetFirstGuidHob(CONST EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }
