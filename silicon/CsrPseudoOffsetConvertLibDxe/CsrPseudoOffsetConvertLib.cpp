#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"

#include <Debug.h>

#include "kit/ServicesTables.h"

VOID *mCsrAccess = NULL;

EFI_STATUS EFIAPI CsrPseudoOffsetConvertLibConstructor(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable) {
  // Looked up into a local, so that mCsrAccess stays null on failure
  // whatever the lookup leaves in its output.
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gCsrAccessProtocolGuid, NULL, &Interface);
  if (EFI_ERROR(Status)) {
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  mCsrAccess = Interface;
  return EFI_SUCCESS;
}
