#include "silicon/XslHostDataLib/XslHostDataLib.h"

#include <Debug.h>
#include <Pi/Hob.h>

#include "kit/BaseMemoryLib.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"

VOID *mXslHostData = NULL;

namespace {

struct XSL_HOST_DATA_PART {
  CONST EFI_GUID *HobGuid;
  UINT16 Offset;
  UINT16 Size;
};

constexpr XSL_HOST_DATA_PART XSL_HOST_DATA_PARTS[] = {
    {&gXslHostDataPart1HobGuid, XSL_HOST_DATA_PART1_OFFSET, XSL_HOST_DATA_PART1_SIZE},
    {&gXslHostDataPart2HobGuid, XSL_HOST_DATA_PART2_OFFSET, XSL_HOST_DATA_PART2_SIZE},
    {&gXslHostDataPart3HobGuid, XSL_HOST_DATA_PART3_OFFSET, XSL_HOST_DATA_PART3_SIZE},
};
constexpr UINTN XSL_HOST_DATA_PART_COUNT = ARRAY_SIZE(XSL_HOST_DATA_PARTS);

// The record's readers expect it below 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS XSL_HOST_DATA_MAX_ADDRESS = 0xFFFFFFFF;

}  // namespace

EFI_STATUS EFIAPI XslHostDataLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = gBS->LocateProtocol(&gXslHostDataProtocolGuid, NULL, &mXslHostData);
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

  // Every HOB is looked up (and each missing one reported) before anything
  // is allocated, so an incomplete record is never published.
  CONST VOID *PartData[XSL_HOST_DATA_PART_COUNT];
  BOOLEAN Missing = FALSE;
  for (UINTN Index = 0; Index < XSL_HOST_DATA_PART_COUNT; Index++) {
    VOID *GuidHob = GetFirstGuidHob(XSL_HOST_DATA_PARTS[Index].HobGuid);
    ASSERT_NOT_NULL(GuidHob);
    if (GuidHob == NULL) {
      Missing = TRUE;
      continue;
    }
    PartData[Index] = GET_GUID_HOB_DATA(GuidHob);
  }
  if (Missing) {
    return EFI_NOT_FOUND;
  }

  // Runtime code memory, so the record outlives boot services.
  EFI_PHYSICAL_ADDRESS Address = XSL_HOST_DATA_MAX_ADDRESS;
  Status =
      gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, XSL_HOST_DATA_PAGES, &Address);
  if (EFI_ERROR(Status)) {
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  UINT8 *Record = (UINT8 *)(UINTN)Address;
  for (UINTN Index = 0; Index < XSL_HOST_DATA_PART_COUNT; Index++) {
    CopyMem(Record + XSL_HOST_DATA_PARTS[Index].Offset, PartData[Index],
            XSL_HOST_DATA_PARTS[Index].Size);
  }

  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallProtocolInterface(&Handle, &gXslHostDataProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Record);
  if (!EFI_ERROR(Status)) {
    gBS->LocateProtocol(&gXslHostDataProtocolGuid, NULL, &mXslHostData);
    return EFI_SUCCESS;
  }

  // The pages were never handed to anyone, so they can go back.
  Status = gBS->FreePages(Address, XSL_HOST_DATA_PAGES);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
