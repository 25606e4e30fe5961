/*
 * Decides once, at load, whether PMem will be measured, and if so registers a callback for the
 * End-of-DXE event group. The checks run from the SysHost record through integrity mode and memory
 * map to the PMem flag, and the first one that fails ends the entry. The map pointer is kept in a
 * global because the callback runs after the entry point has returned.
 */
#include "measurement/MeasurementDriver.h"

#include <Debug.h>
#include <Guids.h>

#include "kit/ServicesTables.h"
#include "measurement/PmemInventory.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"

VOID *mSystemMemoryMapCopy = NULL;

EFI_STATUS EFIAPI MeasurementDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 SysHost = GetSysHostPointer();
  if (SysHost == 0) {
    return EFI_LOAD_ERROR;
  }
  // Only the value 1 declines; any other mode goes on to the memory map.
  if (SysHostIntegrityMode((CONST VOID *)(UINTN)SysHost) == 1) {
    DEBUG(
        (DEBUG_INFO,
         "QRX/MKQRX with integrity enabled, PMem Measurement Driver is not going to be loaded.\n"));
    return EFI_SUCCESS;
  }
  mSystemMemoryMapCopy = GetSystemMemoryMap();
  if (mSystemMemoryMapCopy == NULL) {
    return EFI_LOAD_ERROR;
  }
  if (MemMapPmemPresent(mSystemMemoryMapCopy) == 0) {
    DEBUG((DEBUG_INFO, "No PMem, PMem Measurement Driver is not going to be loaded.\n"));
    return EFI_SUCCESS;
  }
  // A failure here is not reported: the boot goes on unmeasured.
  EFI_EVENT EndOfDxeEvent;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &gEfiEndOfDxeEventGroupGuid,
                     &EndOfDxeEvent);
  return EFI_SUCCESS;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  MeasurePmemFirmware();
  // Closing the event keeps a second signal of the group from measuring twice.
  gBS->CloseEvent(Event);
}
