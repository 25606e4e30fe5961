// Image entry point and module glue: the library constructors in their fixed
// order, the module entry point, and the destructor after a failed entry.
#define DEBUG_FILE "AutoGen"

#include "measurement/AutoGen.h"

#include <Debug.h>

#include "debug/DebugConfig.h"
#include "debug/DebugLevelMask.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "measurement/MeasurementDriver.h"
#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "silicon/XslHostDataLib/XslHostDataLib.h"

// Fills a slot in the constructor order that has nothing to set up, so the assertion behind its
// call never fires.
RETURN_STATUS EmptyBaseLibConstructor(VOID) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI EmptyLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}

// Status is overwritten by each call, so a failure is seen only by the assertion right behind it
// and the caller learns nothing of it. Later constructors lean on earlier ones, which makes the
// order part of the contract.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  // Constructors 1 and 3 run before gBS exists and use only SystemTable.
  Status = DebugLevelMaskConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = EmptyBaseLibConstructor();
  ASSERT_RETURN_ERROR(Status);

  Status = DebugLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  // Has to stay ahead of the CSR constructor below, which calls gBS->LocateProtocol.
  Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = CsrPseudoOffsetConvertLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = EmptyLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  // DxeRasRcDataLibConstructor further down searches for its GUID HOBs through this library, so
  // this call comes first.
  Status = DxeHobLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = SysHostPointerLibConstructor();
  ASSERT_RETURN_ERROR(Status);

  Status = SystemInfoLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = XslHostDataLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  // This constructor already asserts for each missing HOB; its EFI_NOT_FOUND then reaches the
  // assertion here as well.
  Status = DxeRasRcDataLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);

  Status = NvdimmCommonLibConstructor();
  ASSERT_RETURN_ERROR(Status);
}

EFI_STATUS RunModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return MeasurementDriverEntry(ImageHandle, SystemTable);
}

// Undoes the first constructor only; the other twelve have no counterpart here.
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = DebugLevelMaskDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  // The required UEFI revision is 0 (no test) and no unload handler exists.
  RunLibraryConstructors(ImageHandle, SystemTable);
  EFI_STATUS Status = RunModuleEntry(ImageHandle, SystemTable);
  // Only an error status cleans up, because the firmware unloads an image whose entry point fails
  // and nothing may go on pointing into it. When the driver merely declines, the status is
  // EFI_SUCCESS, so the image and what its constructors set up stay in place.
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  return Status;
}
