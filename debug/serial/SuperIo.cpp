// Platform hook of the serial-port library: the Super I/O chip's two serial
// logical devices are made to decode COM1 and COM2 before either is used.
#include "debug/serial/SerialPortInternal.h"
#include "kit/IoLib.h"

// The chip's configuration registers are used directly; this board needs
// no entry or exit key sequence.
static constexpr UINT16 SIO_INDEX_PORT = 0x4E;
static constexpr UINT16 SIO_DATA_PORT = 0x4F;

static constexpr UINT8 SIO_LOGICAL_DEVICE_SELECT = 0x07;
static constexpr UINT8 SIO_ACTIVATE = 0x30;
static constexpr UINT8 SIO_BASE_HIGH = 0x60;
static constexpr UINT8 SIO_BASE_LOW = 0x61;
static constexpr UINT8 SIO_IRQ = 0x70;

static constexpr UINT8 SIO_UART_COM1 = 0x03;  // logical device decoding 0x3F8
static constexpr UINT8 SIO_UART_COM2 = 0x02;  // logical device decoding 0x2F8
static constexpr UINT8 SIO_ACTIVE = 0x01;

CONST SIO_REGISTER_WRITE mSioUartInitTable[SIO_UART_INIT_TABLE_SIZE] = {
    {SIO_LOGICAL_DEVICE_SELECT, SIO_UART_COM1},
    {SIO_BASE_HIGH, 0x03},
    {SIO_BASE_LOW, 0xF8},
    {SIO_IRQ, 0x04},
    {SIO_ACTIVATE, SIO_ACTIVE},
    {SIO_LOGICAL_DEVICE_SELECT, SIO_UART_COM2},
    {SIO_BASE_HIGH, 0x02},
    {SIO_BASE_LOW, 0xF8},
    {SIO_IRQ, 0x03},
    {SIO_ACTIVATE, SIO_ACTIVE},
};

static UINT8 ReadActivate(UINT8 LogicalDevice) {
  IoWrite8(SIO_INDEX_PORT, SIO_LOGICAL_DEVICE_SELECT);
  IoWrite8(SIO_DATA_PORT, LogicalDevice);
  IoWrite8(SIO_INDEX_PORT, SIO_ACTIVATE);
  return IoRead8(SIO_DATA_PORT);
}

VOID EnableSioUarts(VOID) {
  // Both are read before either is tested, so the chip sees the same
  // accesses whatever device 3 reports.
  UINT8 Com1Activate = ReadActivate(SIO_UART_COM1);
  UINT8 Com2Activate = ReadActivate(SIO_UART_COM2);
  // An earlier stage that set up either port owns the chip's settings. Only
  // exactly 1 counts: an absent chip reads 0xFF.
  if (Com1Activate == SIO_ACTIVE || Com2Activate == SIO_ACTIVE) {
    return;
  }
  for (UINTN Index = 0; Index < SIO_UART_INIT_TABLE_SIZE; Index++) {
    IoWrite8(SIO_INDEX_PORT, mSioUartInitTable[Index].Index);
    IoWrite8(SIO_DATA_PORT, mSioUartInitTable[Index].Value);
  }
}

RETURN_STATUS PlatformHookSerialPortInitialize(VOID) {
  EnableSioUarts();
  return EFI_SUCCESS;
}
