// Build-time settings of the debug library, and the library's internals
// that its tests reach.
#pragma once

#include <Uefi.h>

#include <Protocol/SerialIo.h>

// Assertions on (0x01), printing on (0x02), an assertion raises a
// breakpoint (0x10); the dead-loop bit (0x20) is clear.
inline constexpr UINT8 PcdDebugPropertyMask = 0x1F;
inline constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
inline constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

inline constexpr UINT32 PcdFixedDebugPrintErrorLevel = 0xFFFFFFFF;

// Printed as the first field of every assertion line.
inline constexpr CONST CHAR8 *gEfiCallerBaseName = "FerncliffMeasurement";

// Formatted text is cut to 255 characters and its NUL.
inline constexpr UINTN MAX_DEBUG_MESSAGE_LENGTH = 256;

// Error, warning and info text goes to the trace window whatever the
// level mask says.
inline constexpr UINTN DEBUG_TRACE_MIRROR_LEVELS = 0x80000042;

// The dynamic setting that turns the USB-serial channel on, read once per
// boot through the PCD protocol.
inline constexpr EFI_GUID USB_SERIAL_TOKEN_SPACE_GUID = {
    0x3DF141BA, 0x47EB, 0x45B3, {0x98, 0xC2, 0x30, 0x41, 0xAF, 0x59, 0xDA, 0x19}};
inline constexpr UINTN PcdUsbSerialDebugEnableToken = 0x50000029;
// DeviceTypeGuid of the USB serial adapter's Serial I/O instance.
inline constexpr EFI_GUID USB_SERIAL_DEVICE_TYPE_GUID = {
    0xA8154B55, 0x2021, 0x4D40, {0xAE, 0x81, 0x2E, 0x23, 0xA0, 0x2D, 0xCC, 0x46}};

// Port signals of a failed check and of the dead loop.
inline constexpr UINT16 POST_CODE_PORT = 0xCB0;
inline constexpr UINT8 POST_CODE_ASSERT = 0xD2;
inline constexpr UINT16 DEAD_LOOP_SIGNAL_PORT = 0xE8;
inline constexpr UINT32 DEAD_LOOP_SIGNAL = 0x4C6F6F70;  // "pooL" in memory order
inline constexpr UINT16 DELAY_PORT = 0x84;
inline constexpr UINT32 DEAD_LOOP_DELAY_READS = 200000;

// --- the debug library ---

// TRUE once the USB-serial setting has been read; the value read.
extern BOOLEAN mUsbSerialGateRead;
extern BOOLEAN mUsbSerialEnabled;

// Keeps SystemTable for the library and programs the UARTs. Returns the
// status of SerialPortInitialize.
EFI_STATUS EFIAPI DebugLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The dynamic BOOLEAN setting TokenNumber of token space Guid, through the
// PCD protocol located with gBS; FALSE when there is no PCD protocol.
BOOLEAN LibPcdGetExBool(CONST EFI_GUID *Guid, UINTN TokenNumber);
// The first Serial I/O instance, in handle-buffer order, whose
// DeviceTypeGuid is USB_SERIAL_DEVICE_TYPE_GUID; null when there is none
// or no system table is kept yet.
EFI_SERIAL_IO_PROTOCOL *FindUsbSerialIo(VOID);
