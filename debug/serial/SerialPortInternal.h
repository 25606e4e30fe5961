// Inside the dual legacy UART library: build-time configuration, the 16550
// register vocabulary and the functions beneath SerialPortInitialize and
// SerialPortWrite. Only the library and its tests include this header.
#pragma once

#include <Base.h>

// --- build-time configuration ---

// The register base GetUartRegisterBase hands out (and writes into an
// unassigned PCI UART BAR).
inline constexpr UINTN PcdSerialRegisterBase = 0x3F8;
inline constexpr BOOLEAN PcdSerialUseMmio = FALSE;
// Only matters in memory space: 32 selects 32-bit accesses, anything else 8.
inline constexpr UINT32 PcdSerialRegisterAccessWidth = 8;
// Register n of a UART at base B lies at B + n * stride.
inline constexpr UINT32 PcdSerialRegisterStride = 1;
// 8 data bits, no parity, 1 stop bit; bits 5:0 are used.
inline constexpr UINT8 PcdSerialLineControl = 0x03;
// FCR_FIFOE and FCR_FIFO64 are used; the reset bits are not.
inline constexpr UINT8 PcdSerialFifoControl = 0x07;
// Chunk size when PcdSerialFifoControl has FCR_FIFO64.
inline constexpr UINT32 PcdSerialExtendedTxFifoSize = 64;
inline constexpr BOOLEAN PcdSerialUseHardwareFlowControl = FALSE;
inline constexpr BOOLEAN PcdSerialDetectCable = FALSE;
inline constexpr UINT32 PcdSerialClockRate = 1843200;
inline constexpr UINT32 PcdSerialBaudRate = 115200;

// One step of the PCI path from bus 0 to a PCI UART: every entry but the
// last is a PCI-to-PCI bridge, the last is the UART. The list ends with an
// entry whose Device is PCI_UART_DEVICE_LIST_END.
typedef struct {
  UINT8 Device;    // bits 4:0 used
  UINT8 Function;  // bits 2:0 used
  // Configuration offset of the power-management control/status register;
  // 0 when the function has none.
  UINT16 PowerManagementControl;
} PCI_UART_DEVICE_INFO;
static_assert(sizeof(PCI_UART_DEVICE_INFO) == 4);

inline constexpr UINT8 PCI_UART_DEVICE_LIST_END = 0xFF;
// This build has legacy UARTs only: the list is empty.
inline constexpr PCI_UART_DEVICE_INFO PcdSerialPciDeviceInfo[] = {
    {PCI_UART_DEVICE_LIST_END, 0xFF, 0}};

// --- the two ports, always handled in this order ---

inline constexpr UINTN UART_PORT_PRIMARY = 0x3F8;
inline constexpr UINTN UART_PORT_SECONDARY = 0x2F8;

// --- 16550 registers (index from the base, times the stride) ---

inline constexpr UINTN THR = 0;  // write, LCR_DLAB clear
inline constexpr UINTN DLL = 0;  // LCR_DLAB set
inline constexpr UINTN IER = 1;  // LCR_DLAB clear
inline constexpr UINTN DLM = 1;  // LCR_DLAB set
inline constexpr UINTN IIR = 2;  // read
inline constexpr UINTN FCR = 2;  // write
inline constexpr UINTN LCR = 3;
inline constexpr UINTN MCR = 4;
inline constexpr UINTN LSR = 5;
inline constexpr UINTN MSR = 6;

inline constexpr UINT8 IIR_FIFO_STATUS = 0xC0;  // 11: FIFOs usable; 10: FIFOs broken (16550)
inline constexpr UINT8 FCR_FIFOE = 0x01;
inline constexpr UINT8 FCR_RXSR = 0x02;  // clear the receive FIFO
inline constexpr UINT8 FCR_TXSR = 0x04;  // clear the transmit FIFO
inline constexpr UINT8 FCR_FIFO64 = 0x20;
inline constexpr UINT8 LCR_DLAB = 0x80;
inline constexpr UINT8 LCR_LINE_CONTROL = 0x3F;  // word length, stop bits, parity
inline constexpr UINT8 LSR_THRE = 0x20;
inline constexpr UINT8 LSR_TEMT = 0x40;
inline constexpr UINT8 MSR_CTS = 0x10;
inline constexpr UINT8 MSR_DSR = 0x20;

// Chunk size of SerialPortWrite: one FIFO's worth between two
// transmitter-empty waits.
inline constexpr UINTN UART_FIFO_SIZE = 16;

// Upper bound of every status wait. A million port reads take far longer
// than a 16550 needs to drain its FIFO even at 9600 baud (under 20 ms).
inline constexpr UINT32 UART_POLL_LIMIT = 1000000;

// --- baud select in CMOS ---

inline constexpr UINT16 CMOS_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_DATA_PORT = 0x71;
inline constexpr UINT8 CMOS_BAUD_SELECT = 0x6F;
inline constexpr UINT8 CMOS_BAUD_SELECT_MASK = 0x06;  // bits 2:1

// --- strict FIFO mode, chosen by the host bridge ---

inline constexpr UINTN HOST_BRIDGE_SERIAL_MODE = 0xFC;  // byte at 0:0.0
inline constexpr UINT8 SERIAL_MODE_STRICT_FIFO = 4;

// --- register access ---

// The register's 8-bit value (the low byte of a 32-bit access).
UINT8 UartReadRegister(UINTN Base, UINTN Index);
VOID UartWriteRegister(UINTN Base, UINTN Index, UINT8 Value);
// The same with the access settings as arguments; the two above pass the
// build's settings.
UINT8 UartReadRegisterAs(UINTN Base, UINTN Index, BOOLEAN UseMmio, UINT32 AccessWidth,
                         UINT32 Stride);
VOID UartWriteRegisterAs(UINTN Base, UINTN Index, UINT8 Value, BOOLEAN UseMmio, UINT32 AccessWidth,
                         UINT32 Stride);

// TRUE when the UART may be given a byte: always without hardware flow
// control; with it, when the modem status allows (see UartWritableWith).
BOOLEAN UartWritable(UINTN Base);
// With flow control and cable detection: TRUE only with MSR_DSR and MSR_CTS
// both set. With flow control alone: TRUE unless MSR_DSR is set and MSR_CTS
// clear (a connected peer that says "stop"). Without flow control: TRUE,
// and MSR is not read.
BOOLEAN UartWritableWith(UINTN Base, BOOLEAN UseHardwareFlowControl, BOOLEAN DetectCable);

// --- register base ---

// The UART register base; 0 when there is none. With the configured empty
// device list: PcdSerialRegisterBase, without touching any hardware.
UINTN GetUartRegisterBase(VOID);
// The register base of the UART at the end of DeviceInfo, reached from bus 0
// through the bridges listed before it, with its decoding enabled and every
// function on the path in D0. Returns 0 when a bridge has no bus numbers
// (secondary 0 or above subordinate), a bridge window (I/O, or memory when
// UseMmio) is empty or outside the window above it, the UART has no BAR of
// that kind, or its BAR lies outside the last bridge's window.
// PcdSerialRegisterBase for an empty list.
UINTN GetUartRegisterBaseFrom(CONST PCI_UART_DEVICE_INFO *DeviceInfo, BOOLEAN UseMmio);
// The register's value AND Mask when that is non-zero; otherwise writes
// Value AND Mask and returns it.
UINT32 SetPciRegister32IfClear(UINTN Address, UINT32 Value, UINT32 Mask);

// --- Super I/O hook ---

// One configuration register write of the Super I/O chip.
typedef struct {
  UINT8 Index;
  UINT8 Value;
} SIO_REGISTER_WRITE;

inline constexpr UINTN SIO_UART_INIT_TABLE_SIZE = 10;
// Logical device 3 at 0x3F8 with IRQ 4, logical device 2 at 0x2F8 with IRQ 3.
extern CONST SIO_REGISTER_WRITE mSioUartInitTable[SIO_UART_INIT_TABLE_SIZE];

// Makes the Super I/O chip decode both COM ports, unless either of its two
// serial logical devices is already active. Always EFI_SUCCESS.
RETURN_STATUS PlatformHookSerialPortInitialize(VOID);
// Reads the activate register of logical device 3, then 2; writes
// mSioUartInitTable when neither reads exactly 1.
VOID EnableSioUarts(VOID);
