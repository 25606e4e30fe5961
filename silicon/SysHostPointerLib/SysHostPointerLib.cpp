#include "silicon/SysHostPointerLib/SysHostPointerLib.h"

#include <Debug.h>
#include <Pi/Hob.h>

#include "kit/BaseMemoryLib.h"
#include "kit/HobLib.h"

UINT64 *mStaticPointerTable = NULL;

RETURN_STATUS SysHostPointerLibConstructor(VOID) {
  if (mStaticPointerTable != NULL) {
    return EFI_SUCCESS;
  }
  VOID *HobPtr = GetFirstGuidHob(&gStaticPointerTableHobGuid);
  if (HobPtr == NULL) {
    ASSERT_NOT_NULL(HobPtr);
    return EFI_NOT_FOUND;
  }
  mStaticPointerTable = (UINT64 *)GET_GUID_HOB_DATA(HobPtr);
  ValidateStaticPointerTable();
  return EFI_SUCCESS;
}

VOID ValidateStaticPointerTable(VOID) {
  if (mStaticPointerTable == NULL) {
    ASSERT_NOT_NULL(mStaticPointerTable);
    CpuDeadLoop();
  }
  // Computed as an integer: pointer arithmetic that lands on null would let
  // the compiler drop the test below.
  EFI_HOB_GUID_TYPE *StaticPointerTableHob =
      (EFI_HOB_GUID_TYPE *)((UINTN)mStaticPointerTable - sizeof(EFI_HOB_GUID_TYPE));
  if (StaticPointerTableHob == NULL) {
    ASSERT_NOT_NULL(StaticPointerTableHob);
    CpuDeadLoop();
  }
  BOOLEAN DoesGuidMatch =
      CompareGuid(GET_GUID_HOB_NAME(StaticPointerTableHob), &gStaticPointerTableHobGuid);
  if (!DoesGuidMatch) {
    ASSERT(DoesGuidMatch);
    CpuDeadLoop();
  }
}

UINT64 GetSysHostPointer(VOID) {
  if (mStaticPointerTable == NULL) {
    return 0;
  }
  // Copied: the HOB list does not promise the table 8-byte alignment.
  UINT64 SysHost;
  CopyMem(&SysHost,
          (CONST UINT8 *)mStaticPointerTable + STATIC_POINTER_SLOT_SYSHOST * sizeof(UINT64),
          sizeof(SysHost));
  return SysHost;
}
