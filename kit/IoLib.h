// Hardware access: port I/O, memory-mapped I/O, PCI Express configuration
// space and MSRs. Every access of the driver goes through these functions;
// platform/x64 executes them as instructions, platform/host hands them to
// the simulated machine.
#pragma once

#include <Base.h>

UINT8 IoRead8(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoRead16(UINTN Port);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoRead32(UINTN Port);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioRead16(UINTN Address);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioRead32(UINTN Address);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);

UINT64 AsmReadMsr64(UINT32 Index);

// PCI Express configuration space, reached through the memory-mapped
// configuration window at PcdPciExpressBaseAddress. A platform whose window
// lies elsewhere builds the image with FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS.
#ifndef FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS
#define FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS 0x80000000
#endif
inline constexpr UINTN PcdPciExpressBaseAddress = FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS;
inline constexpr UINTN PcdPciExpressBaseSize = 0x10000000;

// Address of a register within the configuration window: bus 27:20,
// device 19:15, function 14:12, register 11:0.
constexpr UINTN PCI_EXPRESS_LIB_ADDRESS(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return ((Bus & 0xFF) << 20) | ((Device & 0x1F) << 15) | ((Function & 0x07) << 12) |
         (Register & 0xFFF);
}
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register)

UINT8 PciExpressRead8(UINTN Address);
UINT16 PciExpressRead16(UINTN Address);
UINT32 PciExpressRead32(UINTN Address);
UINT8 PciExpressWrite8(UINTN Address, UINT8 Value);
UINT16 PciExpressWrite16(UINTN Address, UINT16 Value);
UINT32 PciExpressWrite32(UINTN Address, UINT32 Value);

// The PCI library functions, over the PCI Express configuration window.
UINT8 PciRead8(UINTN Address);
UINT16 PciRead16(UINTN Address);
UINT32 PciRead32(UINTN Address);
UINT8 PciWrite8(UINTN Address, UINT8 Value);
UINT16 PciWrite16(UINTN Address, UINT16 Value);
UINT32 PciWrite32(UINTN Address, UINT32 Value);
UINT16 PciOr16(UINTN Address, UINT16 OrData);
UINT16 PciAnd16(UINTN Address, UINT16 AndData);
