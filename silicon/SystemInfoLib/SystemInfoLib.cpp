#include "silicon/SystemInfoLib/SystemInfoLib.h"

#include <Debug.h>

#include "kit/ServicesTables.h"

VOID *mSystemInfo = NULL;

// The part of CpuCsrAccessVar that is read here.
typedef struct {
  UINT8 Other[CPU_CSR_ACCESS_VAR_DDR_MAX_CH];
  UINT8 DdrMaxCh;
} CPU_CSR_ACCESS_VAR;

EFI_STATUS EFIAPI SystemInfoLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gSystemInfoProtocolGuid, NULL, &Interface);
  if (EFI_ERROR(Status)) {
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  mSystemInfo = Interface;
  return EFI_SUCCESS;
}

VOID *GetSystemInfo(VOID) { return mSystemInfo; }

UINT8 *GetCpuCsrAccessVar(VOID) {
  UINT8 *SystemInfo = (UINT8 *)GetSystemInfo();
  return SystemInfo == NULL ? NULL : SystemInfo + SYSTEM_INFO_CPU_CSR_ACCESS_VAR;
}

UINT8 GetDdrMaxCh(VOID) {
  CPU_CSR_ACCESS_VAR *CpuCsrAccessVar = (CPU_CSR_ACCESS_VAR *)GetCpuCsrAccessVar();
  // Without a record there is nothing to measure, rather than a null read.
  if (CpuCsrAccessVar == NULL) {
    return 0;
  }
  ASSERT(CpuCsrAccessVar->DdrMaxCh > 0);
  UINT8 DdrMaxCh = CpuCsrAccessVar->DdrMaxCh;
  if (DdrMaxCh <= MAX_DDR_CHANNELS) {
    return DdrMaxCh;
  }
  // clang-format off
  ASSERT(((BOOLEAN)(0==1)));
  // clang-format on
  return MAX_DDR_CHANNELS;
}
