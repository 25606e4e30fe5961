// Dual legacy UART output: COM1 (0x3F8) and COM2 (0x2F8) are programmed
// alike and given every byte, polled. The library keeps no state in memory:
// each call works from the build's settings, the CMOS baud select and the
// UART registers themselves.
#include "debug/serial/SerialPortLib.h"

#include <IndustryStandard/Pci.h>

#include "debug/serial/SerialPortInternal.h"
#include "kit/BaseLib.h"
#include "kit/IoLib.h"

// The UART's reference clock divided by 16 x baud.
static constexpr UINT32 BaudDivisor(UINT32 BaudRate) {
  return PcdSerialClockRate / (16 * BaudRate);
}
// Divisor per CMOS baud select (bits 2:1): 00 the build's 115200, then
// 57600, 19200 and 9600.
static constexpr UINT8 mBaudSelectDivisors[] = {
    (UINT8)BaudDivisor(PcdSerialBaudRate),
    (UINT8)BaudDivisor(57600),
    (UINT8)BaudDivisor(19200),
    (UINT8)BaudDivisor(9600),
};
static_assert(BaudDivisor(PcdSerialBaudRate) * 16 * PcdSerialBaudRate == PcdSerialClockRate &&
                  BaudDivisor(57600) * 16 * 57600 == PcdSerialClockRate &&
                  BaudDivisor(19200) * 16 * 19200 == PcdSerialClockRate &&
                  BaudDivisor(9600) * 16 * 9600 == PcdSerialClockRate && BaudDivisor(9600) <= 0xFF,
              "every selectable rate divides the clock exactly and fits the table");

// Bytes per transmitter-empty wait.
static constexpr UINTN SERIAL_CHUNK_SIZE = (PcdSerialFifoControl & FCR_FIFOE) == 0 ? 1
                                           : (PcdSerialFifoControl & FCR_FIFO64) == 0
                                               ? UART_FIFO_SIZE
                                               : PcdSerialExtendedTxFifoSize;

// --- register access ---

UINT8 UartReadRegisterAs(UINTN Base, UINTN Index, BOOLEAN UseMmio, UINT32 AccessWidth,
                         UINT32 Stride) {
  UINTN Address = Base + Index * Stride;
  if (!UseMmio) {
    return IoRead8(Address);
  }
  if (AccessWidth == 32) {
    return (UINT8)MmioRead32(Address);
  }
  return MmioRead8(Address);
}

VOID UartWriteRegisterAs(UINTN Base, UINTN Index, UINT8 Value, BOOLEAN UseMmio, UINT32 AccessWidth,
                         UINT32 Stride) {
  UINTN Address = Base + Index * Stride;
  if (!UseMmio) {
    IoWrite8(Address, Value);
  } else if (AccessWidth == 32) {
    MmioWrite32(Address, Value);
  } else {
    MmioWrite8(Address, Value);
  }
}

UINT8 UartReadRegister(UINTN Base, UINTN Index) {
  return UartReadRegisterAs(Base, Index, PcdSerialUseMmio, PcdSerialRegisterAccessWidth,
                            PcdSerialRegisterStride);
}

VOID UartWriteRegister(UINTN Base, UINTN Index, UINT8 Value) {
  UartWriteRegisterAs(Base, Index, Value, PcdSerialUseMmio, PcdSerialRegisterAccessWidth,
                      PcdSerialRegisterStride);
}

// --- flow control and waits ---

BOOLEAN UartWritableWith(UINTN Base, BOOLEAN UseHardwareFlowControl, BOOLEAN DetectCable) {
  if (!UseHardwareFlowControl) {
    return TRUE;
  }
  UINT8 ModemStatus = UartReadRegister(Base, MSR);
  if (DetectCable) {
    return (BOOLEAN)((ModemStatus & (MSR_DSR | MSR_CTS)) == (MSR_DSR | MSR_CTS));
  }
  // Without cable detection a port with nothing attached (DSR clear) may
  // always send; only a peer that is present and holds CTS low stops it.
  return (BOOLEAN)((ModemStatus & (MSR_DSR | MSR_CTS)) != MSR_DSR);
}

BOOLEAN UartWritable(UINTN Base) {
  return UartWritableWith(Base, PcdSerialUseHardwareFlowControl, PcdSerialDetectCable);
}

// Every wait below gives up after UART_POLL_LIMIT polls and lets its caller
// carry on as if the condition had been met. A UART whose transmitter never
// empties, or a peer that never raises CTS, must not hang the boot: debug
// output is best effort, nobody acts on SerialPortWrite's result, and the
// worst outcome is a lost or garbled byte. The limit lies far above any
// real transmit time, so a working UART never reaches it.

static VOID WaitForLineStatus(UINTN Base, UINT8 Bits) {
  for (UINT32 Poll = 0; Poll < UART_POLL_LIMIT; Poll++) {
    if ((UartReadRegister(Base, LSR) & Bits) == Bits) {
      return;
    }
    CpuPause();
  }
}

static VOID WaitUntilWritable(UINTN Base) {
  for (UINT32 Poll = 0; Poll < UART_POLL_LIMIT; Poll++) {
    if (UartWritable(Base)) {
      return;
    }
    CpuPause();
  }
}

// Either port being ready is enough: one port stopped by its peer must not
// hold up the other.
static VOID WaitUntilEitherWritable(VOID) {
  for (UINT32 Poll = 0; Poll < UART_POLL_LIMIT; Poll++) {
    if (UartWritable(UART_PORT_PRIMARY) || UartWritable(UART_PORT_SECONDARY)) {
      return;
    }
    CpuPause();
  }
}

// --- register base ---

UINT32 SetPciRegister32IfClear(UINTN Address, UINT32 Value, UINT32 Mask) {
  UINT32 Current = PciRead32(Address) & Mask;
  if (Current != 0) {
    return Current;
  }
  PciWrite32(Address, Value & Mask);
  return Value & Mask;
}

static UINTN PciUartAddress(UINTN Bus, CONST PCI_UART_DEVICE_INFO *Entry, UINTN Register) {
  return PCI_LIB_ADDRESS(Bus, Entry->Device, Entry->Function, Register);
}

static UINTN SecondaryBus(UINTN Bus, CONST PCI_UART_DEVICE_INFO *Bridge) {
  return (PciRead32(PciUartAddress(Bus, Bridge, PCI_BRIDGE_BUS_NUMBERS)) >> 8) & 0xFF;
}

// Turns on Decode in the command register and brings the function to D0.
// TRUE when it had to be powered up.
static BOOLEAN EnableFunction(UINTN Bus, CONST PCI_UART_DEVICE_INFO *Entry, UINT16 Decode) {
  PciOr16(PciUartAddress(Bus, Entry, PCI_COMMAND), Decode);
  if (Entry->PowerManagementControl == 0) {
    return FALSE;
  }
  UINTN Control = PciUartAddress(Bus, Entry, Entry->PowerManagementControl);
  if ((PciRead16(Control) & PCI_PM_CONTROL_POWER_STATE) == 0) {
    return FALSE;
  }
  // Writing back a set PME status bit would clear a wake event that is not
  // this library's.
  PciAnd16(Control, (UINT16) ~(PCI_PM_CONTROL_POWER_STATE | PCI_PM_CONTROL_PME_STATUS));
  return TRUE;
}

UINTN GetUartRegisterBaseFrom(CONST PCI_UART_DEVICE_INFO *DeviceInfo, BOOLEAN UseMmio) {
  if (DeviceInfo[0].Device == PCI_UART_DEVICE_LIST_END) {
    return PcdSerialRegisterBase;
  }

  // Down the bridges from bus 0; each window must lie inside the one above.
  UINTN Bus = 0;
  UINTN WindowBase = 0;
  UINTN WindowLimit = ~(UINTN)0;
  CONST PCI_UART_DEVICE_INFO *Entry = DeviceInfo;
  for (; Entry[1].Device != PCI_UART_DEVICE_LIST_END; Entry++) {
    UINT32 BusNumbers = PciRead32(PciUartAddress(Bus, Entry, PCI_BRIDGE_BUS_NUMBERS));
    UINTN Secondary = (BusNumbers >> 8) & 0xFF;
    UINTN Subordinate = (BusNumbers >> 16) & 0xFF;
    if (Secondary == 0 || Secondary > Subordinate) {
      return 0;
    }
    UINTN Base;
    UINTN Limit;
    if (UseMmio) {
      UINT32 Window = PciRead32(PciUartAddress(Bus, Entry, PCI_BRIDGE_MEMORY_BASE_LIMIT));
      Base = (UINTN)(Window & 0xFFF0) << 16;
      Limit = (UINTN)(Window & 0xFFF00000) | 0xFFFFF;
    } else {
      // x86 port space is 16 bits wide; the upper-16 registers do not apply.
      UINT16 Window = PciRead16(PciUartAddress(Bus, Entry, PCI_BRIDGE_IO_BASE_LIMIT));
      Base = (UINTN)(Window & 0x00F0) << 8;
      Limit = (UINTN)(Window & 0xF000) | 0xFFF;
    }
    if (Base > Limit || Base < WindowBase || Limit > WindowLimit) {
      return 0;
    }
    WindowBase = Base;
    WindowLimit = Limit;
    Bus = Secondary;
  }

  // The UART's first BAR of the wanted kind; the upper half of a 64-bit
  // memory BAR is not a BAR of its own.
  UINTN BarAddress = 0;
  for (UINTN Index = 0; Index < PCI_BAR_COUNT; Index++) {
    UINTN Address = PciUartAddress(Bus, Entry, PCI_BAR0 + Index * 4);
    UINT32 Bar = PciRead32(Address);
    if (((Bar & PCI_BAR_IO_SPACE) == 0) == (UseMmio != FALSE)) {
      BarAddress = Address;
      break;
    }
    if ((Bar & (PCI_BAR_IO_SPACE | PCI_BAR_MEMORY_TYPE)) == PCI_BAR_MEMORY_TYPE_64) {
      Index++;
    }
  }
  if (BarAddress == 0) {
    return 0;
  }
  UINTN RegisterBase = SetPciRegister32IfClear(BarAddress, (UINT32)PcdSerialRegisterBase,
                                               UseMmio ? PCI_BAR_MEMORY_MASK : PCI_BAR_IO_MASK);
  if (RegisterBase < WindowBase || RegisterBase > WindowLimit) {
    return 0;
  }

  UINT16 Decode = UseMmio ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE;
  BOOLEAN PoweredUp = EnableFunction(Bus, Entry, Decode);
  Bus = 0;
  for (Entry = DeviceInfo; Entry[1].Device != PCI_UART_DEVICE_LIST_END; Entry++) {
    EnableFunction(Bus, Entry, Decode);
    Bus = SecondaryBus(Bus, Entry);
  }
  // A UART leaving D3 has lost its FIFO setting. Restored only now that the
  // bridges above it decode, so that the write reaches it.
  if (PoweredUp) {
    UartWriteRegisterAs(RegisterBase, FCR, PcdSerialFifoControl & (FCR_FIFOE | FCR_FIFO64), UseMmio,
                        PcdSerialRegisterAccessWidth, PcdSerialRegisterStride);
  }
  return RegisterBase;
}

UINTN GetUartRegisterBase(VOID) {
  // Decided at build time, so that an image without PCI UARTs carries no
  // lookup code; the result is the same.
  if constexpr (PcdSerialPciDeviceInfo[0].Device == PCI_UART_DEVICE_LIST_END) {
    return PcdSerialRegisterBase;
  } else {
    return GetUartRegisterBaseFrom(PcdSerialPciDeviceInfo, PcdSerialUseMmio);
  }
}

// --- initialisation ---

// Programs one port for Divisor and the build's line control, unless it
// already runs with both; a port found so keeps its FIFO, interrupt and
// modem settings.
static VOID InitializeUart(UINTN Port, UINT16 Divisor) {
  BOOLEAN LineControlMatches = (BOOLEAN)((UartReadRegister(Port, LCR) & LCR_LINE_CONTROL) ==
                                         (PcdSerialLineControl & LCR_LINE_CONTROL));
  UartWriteRegister(Port, LCR, (UINT8)(UartReadRegister(Port, LCR) | LCR_DLAB));
  UINTN CurrentDivisor = (UINTN)UartReadRegister(Port, DLM) << 8;
  CurrentDivisor |= UartReadRegister(Port, DLL);
  UartWriteRegister(Port, LCR, (UINT8)(UartReadRegister(Port, LCR) & ~LCR_DLAB));
  if (LineControlMatches && CurrentDivisor == Divisor) {
    return;
  }

  // A byte still being shifted out would be garbled by the new rate.
  WaitForLineStatus(Port, LSR_TEMT | LSR_THRE);
  UartWriteRegister(Port, LCR, LCR_DLAB);
  UartWriteRegister(Port, DLM, (UINT8)(Divisor >> 8));
  UartWriteRegister(Port, DLL, (UINT8)Divisor);
  UartWriteRegister(Port, LCR, PcdSerialLineControl & LCR_LINE_CONTROL);
  // Only FIFO enable and 64-byte mode are taken from the setting: its reset
  // bits would drop whatever an earlier stage still has queued.
  UartWriteRegister(Port, FCR, 0);
  UartWriteRegister(Port, FCR, PcdSerialFifoControl & (FCR_FIFOE | FCR_FIFO64));
  UartWriteRegister(Port, IER, 0);
  UartWriteRegister(Port, MCR, 0);
}

RETURN_STATUS SerialPortInitialize(VOID) {
  RETURN_STATUS Status = PlatformHookSerialPortInitialize();
  if (RETURN_ERROR(Status)) {
    return Status;
  }
  // Only decides whether to go on: the two ports have fixed addresses.
  if (GetUartRegisterBase() == 0) {
    return EFI_DEVICE_ERROR;
  }
  // The plain index: bit 7 of the index port (NMI mask) stays 0.
  IoWrite8(CMOS_INDEX_PORT, CMOS_BAUD_SELECT);
  UINT8 BaudSelect = IoRead8(CMOS_DATA_PORT);
  UINT16 Divisor = mBaudSelectDivisors[(BaudSelect & CMOS_BAUD_SELECT_MASK) >> 1];
  InitializeUart(UART_PORT_PRIMARY, Divisor);
  InitializeUart(UART_PORT_SECONDARY, Divisor);
  return EFI_SUCCESS;
}

// --- output ---

UINTN SerialPortWrite(CONST UINT8 *Buffer, UINTN NumberOfBytes) {
  if (Buffer == NULL) {
    return 0;
  }
  UINTN RegisterBase = GetUartRegisterBase();
  if (RegisterBase == 0) {
    return 0;
  }
  BOOLEAN StrictFifo = (BOOLEAN)(PciRead8(PCI_LIB_ADDRESS(0, 0, 0, HOST_BRIDGE_SERIAL_MODE)) ==
                                 SERIAL_MODE_STRICT_FIFO);

  if (NumberOfBytes == 0) {
    WaitForLineStatus(UART_PORT_PRIMARY, LSR_TEMT | LSR_THRE);
    WaitForLineStatus(UART_PORT_SECONDARY, LSR_TEMT | LSR_THRE);
    WaitUntilWritable(UART_PORT_PRIMARY);
    WaitUntilWritable(UART_PORT_SECONDARY);
    return 0;
  }

  if (StrictFifo) {
    UartWriteRegister(RegisterBase, FCR, FCR_FIFOE | FCR_RXSR | FCR_TXSR);
  }

  CONST UINT8 *Data = Buffer;
  UINTN Remaining = NumberOfBytes;
  while (Remaining > 0) {
    RegisterBase = GetUartRegisterBase();
    if (RegisterBase == 0) {
      return 0;
    }
    // Stands in for "was the port initialised": FIFOs never enabled read 00.
    // Strict mode also refuses 10, the FIFO of an early 16550 that cannot be
    // trusted.
    UINT8 FifoStatus = UartReadRegister(RegisterBase, IIR) & IIR_FIFO_STATUS;
    if (FifoStatus == 0 || (StrictFifo && FifoStatus != IIR_FIFO_STATUS)) {
      return 0;
    }
    // One wait per chunk: an empty transmitter takes a full FIFO.
    WaitForLineStatus(UART_PORT_PRIMARY, LSR_TEMT);
    WaitForLineStatus(UART_PORT_SECONDARY, LSR_TEMT);
    UINTN Chunk = Remaining < SERIAL_CHUNK_SIZE ? Remaining : SERIAL_CHUNK_SIZE;
    for (UINTN Index = 0; Index < Chunk; Index++) {
      WaitUntilEitherWritable();
      UartWriteRegister(UART_PORT_PRIMARY, THR, *Data);
      UartWriteRegister(UART_PORT_SECONDARY, THR, *Data);
      Data++;
    }
    Remaining -= Chunk;
  }
  return NumberOfBytes;
}
