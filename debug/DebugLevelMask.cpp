// Debug print level mask and the debug-mask protocol. The constructor runs
// before the kit's boot-services table is stored, so every service here is
// reached through the system table this library was given.
#include "debug/DebugLevelMask.h"

#include <Guids.h>
#include <Pi/Hob.h>

#include "kit/BaseMemoryLib.h"
#include "kit/HobLib.h"
#include "kit/IoLib.h"

// CMOS bytes 0x7A..0x7D hold the mask, least significant byte first.
static constexpr UINT8 CMOS_DEBUG_LEVEL_INDEX = 0x7A;
static constexpr UINT16 CMOS_INDEX_PORT = 0x70;
static constexpr UINT16 CMOS_DATA_PORT = 0x71;

static constexpr UINT64 FALLBACK_WORD_VALID = BIT63;

UINT32 mDebugLevelMask = 0;
BOOLEAN mDebugLevelSettled = FALSE;
EFI_SYSTEM_TABLE *mDebugSystemTable = NULL;

EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol = {EFI_DEBUG_MASK_REVISION, GetDebugMask, SetDebugMask};

// The level HOB's mask, or FALSE when the list holds no level HOB.
static BOOLEAN ReadLevelHob(CONST EFI_SYSTEM_TABLE *SystemTable, UINT32 *Mask) {
  // Constructor 8 has not stored the list yet: it comes from this table.
  // The kit's walk ends at a HOB shorter than its header, so a corrupt
  // length cannot hold the first constructor in a loop.
  CONST VOID *Hob = GetNextGuidHob(&gEfiGenericVariableGuid, FindHobList(SystemTable));
  if (Hob == NULL) {
    return FALSE;
  }
  CopyMem(Mask, GET_GUID_HOB_DATA(Hob), sizeof(*Mask));
  return TRUE;
}

EFI_STATUS InitializeDebugLevelMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                    UINT64 FallbackWord) {
  mDebugLevelMask = InitialDebugLevelMask;
  if (mDebugLevelMask != 0) {
    mDebugLevelSettled = TRUE;
  } else if (SystemTable->NumberOfTableEntries == 0) {
    if ((FallbackWord & FALLBACK_WORD_VALID) != 0) {
      mDebugLevelMask = (UINT32)FallbackWord;
      mDebugLevelSettled = TRUE;
    }
  } else if (ReadLevelHob(SystemTable, &mDebugLevelMask)) {
    mDebugLevelSettled = TRUE;
  }

  mDebugSystemTable = SystemTable;
  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol, (VOID *)NULL);
  // An unsettled mask normally settles here, since the dispatcher starts
  // images at TPL_APPLICATION.
  GetDebugPrintErrorLevel();
  return Status;
}

EFI_STATUS EFIAPI DebugLevelMaskConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeDebugLevelMask(ImageHandle, SystemTable, FallbackDebugLevelWord);
}

EFI_STATUS EFIAPI DebugLevelMaskDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol, (VOID *)NULL);
}

UINT32 GetDebugPrintErrorLevel(VOID) {
  if (mDebugSystemTable == NULL) {
    return InitialDebugLevelMask;
  }
  if (mDebugLevelSettled) {
    return mDebugLevelMask;
  }

  // Raising to TPL_HIGH_LEVEL is the only way to learn the caller's TPL.
  EFI_BOOT_SERVICES *BootServices = mDebugSystemTable->BootServices;
  EFI_TPL CallerTpl = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(CallerTpl);
  if (CallerTpl > TPL_CALLBACK) {
    // Variable services may not be called here; try again next time.
    return mDebugLevelMask;
  }

  // The variable is read for its side effects on the platform only; it
  // never changes the mask.
  UINT64 Setting;
  UINTN SettingSize = sizeof(Setting);
  mDebugSystemTable->RuntimeServices->GetVariable(u"EFIDebug", &gEfiGenericVariableGuid, NULL,
                                                  &SettingSize, &Setting);

  mDebugLevelSettled = TRUE;
  if (mDebugLevelMask == 0) {
    for (UINT8 Index = 0; Index < sizeof(mDebugLevelMask); Index++) {
      IoWrite8(CMOS_INDEX_PORT, (UINT8)(CMOS_DEBUG_LEVEL_INDEX + Index));
      mDebugLevelMask |= (UINT32)IoRead8(CMOS_DATA_PORT) << (8 * Index);
    }
  }
  return mDebugLevelMask;
}

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mDebugLevelMask;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  mDebugLevelMask = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}
