// UEFI Serial I/O protocol (revision 1.1, with DeviceTypeGuid).
#pragma once

#include <Uefi.h>

// Describes the interface a serial port driver publishes under this GUID: calls to reset the port,
// set its line parameters, drive its control lines and move bytes. Each call takes the protocol
// pointer as its first argument. SetAttributes changes the line parameters, and Mode points to a
// record of the current ones.
inline constexpr EFI_GUID gEfiSerialIoProtocolGuid = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

#define EFI_SERIAL_IO_PROTOCOL_REVISION 0x00010000u
#define EFI_SERIAL_IO_PROTOCOL_REVISION1p1 0x00010001u

typedef struct _EFI_SERIAL_IO_PROTOCOL EFI_SERIAL_IO_PROTOCOL;

typedef enum {
  DefaultParity,
  NoParity,
  EvenParity,
  OddParity,
  MarkParity,
  SpaceParity
} EFI_PARITY_TYPE;
typedef enum { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits } EFI_STOP_BITS_TYPE;

// Parity and StopBits are stored as UINT32, not as the enums SetAttributes takes, which fixes
// their width. The two leading UINT32 members put BaudRate at offset 8 without padding.
typedef struct {
  UINT32 ControlMask;
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;
  UINT32 StopBits;
} SERIAL_IO_MODE;
static_assert(sizeof(SERIAL_IO_MODE) == 32);

typedef EFI_STATUS(EFIAPI *EFI_SERIAL_RESET)(EFI_SERIAL_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_ATTRIBUTES)(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate,
                                                      UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                                      EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                                      EFI_STOP_BITS_TYPE StopBits);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This,
                                                        UINT32 Control);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_GET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This,
                                                        UINT32 *Control);
// BufferSize is in and out: the caller passes the bytes to send and gets back the bytes sent,
// which can be fewer after a timeout.
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_WRITE)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize,
                                             VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_READ)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize,
                                            VOID *Buffer);

struct _EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_SERIAL_RESET Reset;
  EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
  EFI_SERIAL_SET_CONTROL_BITS SetControl;
  EFI_SERIAL_GET_CONTROL_BITS GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_SERIAL_READ Read;
  SERIAL_IO_MODE *Mode;
  // Present from revision 0x00010001 on. Check Revision before reading it, because a 0x00010000
  // table ends at offset 64.
  CONST EFI_GUID *DeviceTypeGuid;
};
static_assert(OFFSET_OF(EFI_SERIAL_IO_PROTOCOL, Write) == 40);
static_assert(OFFSET_OF(EFI_SERIAL_IO_PROTOCOL, Mode) == 56);
static_assert(OFFSET_OF(EFI_SERIAL_IO_PROTOCOL, DeviceTypeGuid) == 64);
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 72);
