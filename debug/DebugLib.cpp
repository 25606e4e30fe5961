// Debug library. Until the channel libraries exist, text goes to the
// debug console port (0x402), which the simulator and emulators capture.
#include <Debug.h>

#include "debug/DebugConfig.h"
#include "kit/BaseLib.h"
#include "kit/IoLib.h"
#include "kit/PrintLib.h"

static constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;

static VOID DebugConsoleWrite(CONST CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWrite8(DEBUG_CONSOLE_PORT, (UINT8)Text[Index]);
  }
}

VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugVPrint(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

VOID DebugVPrint(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST Marker) {
  DebugPrintDispatch(ErrorLevel, Format, Marker, NULL);
}

VOID DebugPrintDispatch(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker,
                        BASE_LIST BaseListMarker) {
  if (Format == NULL) {
    return;
  }
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  UINTN Count = BaseListMarker != NULL
                    ? AsciiBSPrint(Buffer, sizeof(Buffer), Format, BaseListMarker)
                    : AsciiVSPrint(Buffer, sizeof(Buffer), Format, VaListMarker);
  DebugConsoleWrite(Buffer, Count);
}

VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName,
              (UINT32)LineNumber, Description);
  DebugConsoleWrite(Buffer, AsciiStrLen(Buffer));
  IoWrite8(POST_CODE_PORT, POST_CODE_ASSERT);
  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}

BOOLEAN DebugAssertEnabled(VOID) {
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

BOOLEAN DebugPrintEnabled(VOID) {
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (BOOLEAN)((ErrorLevel & PcdFixedDebugPrintErrorLevel) != 0);
}

VOID CpuDeadLoop(VOID) {
  for (UINT32 Index = 0; Index < DEAD_LOOP_DELAY_READS; Index++) {
    IoRead8(DELAY_PORT);
  }
  IoWrite8(POST_CODE_PORT, POST_CODE_ASSERT);
  IoWrite32(DEAD_LOOP_SIGNAL_PORT, DEAD_LOOP_SIGNAL);
  volatile UINTN Index = 0;
  while (Index == 0) {
    CpuPause();
  }
  __builtin_unreachable();
}
