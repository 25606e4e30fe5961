// Debug library: every DEBUG and ASSERT of the module ends here and fans out
// to the trace window, both legacy UARTs and the USB serial adapter.
#include <Debug.h>

#include <Protocol/Pcd.h>
#include <Protocol/SerialIo.h>

#include "debug/DebugConfig.h"
#include "debug/DebugLevelMask.h"
#include "debug/serial/SerialPortLib.h"
#include "debug/trace/TraceWindow.h"
#include "kit/BaseLib.h"
#include "kit/BaseMemoryLib.h"
#include "kit/IoLib.h"
#include "kit/PrintLib.h"
#include "kit/ServicesTables.h"

BOOLEAN mUsbSerialGateRead = FALSE;
BOOLEAN mUsbSerialEnabled = FALSE;

EFI_STATUS EFIAPI DebugLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mDebugSystemTable = SystemTable;
  return SerialPortInitialize();
}

BOOLEAN LibPcdGetExBool(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiPcdProtocolGuid, NULL, (VOID **)&Pcd);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Pcd == NULL) {
    return FALSE;
  }
  return Pcd->GetBool(Guid, TokenNumber);
}

EFI_SERIAL_IO_PROTOCOL *FindUsbSerialIo(VOID) {
  if (mDebugSystemTable == NULL) {
    return NULL;
  }
  EFI_BOOT_SERVICES *BootServices = mDebugSystemTable->BootServices;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, NULL,
                                                 &HandleCount, &Handles))) {
    return NULL;
  }
  EFI_SERIAL_IO_PROTOCOL *Found = NULL;
  for (UINTN Index = 0; Index < HandleCount && Found == NULL; Index++) {
    EFI_SERIAL_IO_PROTOCOL *SerialIo = NULL;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &gEfiSerialIoProtocolGuid,
                                               (VOID **)&SerialIo)) ||
        SerialIo == NULL) {
      continue;
    }
    // DeviceTypeGuid exists from revision 1.1 on; an older instance ends
    // before it.
    if (SerialIo->Revision < EFI_SERIAL_IO_PROTOCOL_REVISION1p1 ||
        SerialIo->DeviceTypeGuid == NULL) {
      continue;
    }
    if (CompareGuid(SerialIo->DeviceTypeGuid, &USB_SERIAL_DEVICE_TYPE_GUID)) {
      Found = SerialIo;
    }
  }
  BootServices->FreePool(Handles);
  return Found;
}

// Formats into Buffer (MAX_DEBUG_MESSAGE_LENGTH bytes); the character count.
static UINTN FormatMessage(CHAR8 *Buffer, CONST CHAR8 *Format, VA_LIST VaListMarker,
                           BASE_LIST BaseListMarker) {
  if (BaseListMarker != NULL) {
    return AsciiBSPrint(Buffer, MAX_DEBUG_MESSAGE_LENGTH, Format, BaseListMarker);
  }
  return AsciiVSPrint(Buffer, MAX_DEBUG_MESSAGE_LENGTH, Format, VaListMarker);
}

// The USB-serial channel is on once the platform has a console and its
// setting, read once per boot, is TRUE.
static BOOLEAN UsbSerialEnabled(VOID) {
  if (mDebugSystemTable == NULL || mDebugSystemTable->ConsoleOutHandle == NULL) {
    return FALSE;
  }
  if (!mUsbSerialGateRead) {
    // The PCD library needs the stored boot-services table. The gate is
    // marked read first: a failure report from the read comes back here
    // and must not read again.
    if (gBS == NULL) {
      return FALSE;
    }
    mUsbSerialGateRead = TRUE;
    if (LibPcdGetExBool(&USB_SERIAL_TOKEN_SPACE_GUID, PcdUsbSerialDebugEnableToken)) {
      mUsbSerialEnabled = TRUE;
    }
  }
  return mUsbSerialEnabled;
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
  // Spelled out so the assertion line names the check in the firmware's
  // usual words.
  // clang-format off
  ASSERT(Format != ((void *) 0));
  // clang-format on
  if (Format == NULL) {
    return;
  }

  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  BOOLEAN Formatted = FALSE;
  // The mirror comes before the level test, so the trace window keeps
  // errors, warnings and info even when the mask silences the UARTs.
  if ((ErrorLevel & DEBUG_TRACE_MIRROR_LEVELS) != 0) {
    TraceWindowWrite(Buffer, FormatMessage(Buffer, Format, VaListMarker, BaseListMarker));
    Formatted = TRUE;
  }
  if ((ErrorLevel & GetDebugPrintErrorLevel()) == 0) {
    return;
  }
  if (!Formatted) {
    FormatMessage(Buffer, Format, VaListMarker, BaseListMarker);
  }

  SerialPortWrite((CONST UINT8 *)Buffer, AsciiStrLen(Buffer));

  if (!UsbSerialEnabled()) {
    return;
  }
  EFI_SERIAL_IO_PROTOCOL *SerialIo = FindUsbSerialIo();
  if (SerialIo == NULL) {
    return;
  }
  // The adapter receives the terminating NUL as well.
  UINTN Size = AsciiStrSize(Buffer);
  SerialIo->Write(SerialIo, &Size, Buffer);
}

VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName,
              (UINT32)LineNumber, Description);
  // UARTs only, whatever the level mask says.
  SerialPortWrite((CONST UINT8 *)Buffer, AsciiStrLen(Buffer));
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
