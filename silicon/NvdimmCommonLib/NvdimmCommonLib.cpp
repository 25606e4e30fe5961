#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"

#include <Debug.h>
#include <Pi/Hob.h>
#include <Protocol/SmmBase2.h>

#include "kit/BaseMemoryLib.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"

VOID *mSystemMemoryMap = NULL;

// Gives a buffer back to the allocator it came from.
static VOID ReleaseBuffer(EFI_SMM_SYSTEM_TABLE2 *Smst, VOID *Buffer) {
  if (Smst != NULL) {
    Smst->SmmFreePool(Buffer);
  } else {
    gBS->FreePool(Buffer);
  }
}

RETURN_STATUS NvdimmCommonLibConstructor(VOID) {
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN InSmm = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;

  // The decision rests on whether an interface came back, not on the status.
  gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase);
  if (SmmBase != NULL) {
    SmmBase->InSmm(SmmBase, &InSmm);
    SmmBase->GetSmstLocation(SmmBase, &Smst);
  }

  VOID *Buffer = NULL;
  if (InSmm) {
    // In SMM without an SMM table there is no allocator to call.
    Status = Smst != NULL
                 ? Smst->SmmAllocatePool(EfiRuntimeServicesData, SYSTEM_MEMORY_MAP_SIZE, &Buffer)
                 : EFI_NOT_FOUND;
  } else {
    Smst = NULL;
    Status = gBS->AllocatePool(EfiBootServicesData, SYSTEM_MEMORY_MAP_SIZE, &Buffer);
  }
  if (EFI_ERROR(Status)) {
    Buffer = NULL;
  }
  ASSERT_EFI_ERROR(Status);

  VOID *TempSystemMemoryMap = NULL;
  VOID *GuidHob = GetFirstGuidHob(&gSystemMemoryMapHobGuid);
  if (GuidHob != NULL) {
    CopyMem(&TempSystemMemoryMap, GET_GUID_HOB_DATA(GuidHob), sizeof(TempSystemMemoryMap));
  }
  if (TempSystemMemoryMap == NULL) {
    ASSERT_NOT_NULL(TempSystemMemoryMap);
    // A buffer that holds no map must never be measured: give it back.
    if (Buffer != NULL) {
      ReleaseBuffer(Smst, Buffer);
    }
    return EFI_NOT_FOUND;
  }

  if (Buffer != NULL) {
    CopyMem(Buffer, TempSystemMemoryMap, SYSTEM_MEMORY_MAP_SIZE);
    mSystemMemoryMap = Buffer;
  }
  return Status;
}

VOID *GetSystemMemoryMap(VOID) { return mSystemMemoryMap; }
