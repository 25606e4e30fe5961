/*
 * Wraps the pool services of gBS, which must be set before the first call, and turns an error
 * status into a null result.
 */
#include "kit/MemoryAllocationLib.h"

#include <Debug.h>
#include <Uefi.h>

#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"

VOID *AllocatePool(UINTN AllocationSize) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != NULL) {
    // Skipped after a refusal, since there is no buffer to clear.
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID FreePool(VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
}
