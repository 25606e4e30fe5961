#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"

#include <Debug.h>
#include <Pi/Hob.h>

#include "kit/HobLib.h"

VOID *GetRasRcHobData(CONST EFI_GUID *HobGuid) {
  ASSERT_NOT_NULL(HobGuid);
  if (HobGuid == NULL) {
    return NULL;
  }
  VOID *GuidHob = GetFirstGuidHob(HobGuid);
  return GuidHob == NULL ? NULL : GET_GUID_HOB_DATA(GuidHob);
}

// The messages carry no line break on purpose: the next debug output
// continues on the same line.
EFI_STATUS EFIAPI DxeRasRcDataLibConstructor(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EFI_SUCCESS;

  VOID *Policy = GetRasRcHobData(&gRasRcPolicyHobGuid);
  if (Policy == NULL) {
    ASSERT_NOT_NULL(Policy);
    DEBUG((DEBUG_ERROR, "ERROR: RAS RC policy HOB does not exist!"));
    Status = EFI_NOT_FOUND;
  }

  // Looked up whatever the policy lookup found, so both gaps are reported.
  VOID *Config = GetRasRcHobData(&gRasRcConfigHobGuid);
  if (Config == NULL) {
    ASSERT_NOT_NULL(Config);
    DEBUG((DEBUG_ERROR, "ERROR: RAS RC config HOB does not exist!"));
    Status = EFI_NOT_FOUND;
  }

  return Status;
}
