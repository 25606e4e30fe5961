/*
 * Resets the globals by plain assignment and frees nothing they pointed to. The services tables
 * are null afterwards, so they must be set again before a library constructor runs.
 */
#include "sim/DriverState.h"

#include "debug/DebugConfig.h"
#include "debug/DebugLevelMask.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "measurement/MeasurementDriver.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "silicon/XslHostDataLib/XslHostDataLib.h"

// Every library with module state adds its variables here.
void ResetDriverState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mHobList = nullptr;
  mDebugLevelMask = 0;
  mDebugLevelSettled = FALSE;
  mDebugSystemTable = nullptr;
  mDebugMaskProtocol = {EFI_DEBUG_MASK_REVISION, GetDebugMask, SetDebugMask};
  mUsbSerialGateRead = FALSE;
  mUsbSerialEnabled = FALSE;
  // SysHostPointerLibConstructor returns early when this is set, so a stale value would keep the
  // previous boot's table.
  mStaticPointerTable = nullptr;
  mSystemMemoryMap = nullptr;
  mSystemMemoryMapCopy = nullptr;
  mSystemInfo = nullptr;
  mCsrAccess = nullptr;
  mXslHostData = nullptr;
}
