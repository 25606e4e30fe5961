/*
 * Turns configuration space accesses into memory-mapped ones. The Pci functions forward to their
 * PciExpress counterparts, which add the window base to the offset and call the Mmio function of
 * the same width. With the default base, device 31, register 0x40 on bus 0 is offset 0xF8040,
 * hence address 0x800F8040.
 */
#include "kit/IoLib.h"

// Configuration space is memory-mapped: each function's 4 KiB lies at
// PcdPciExpressBaseAddress + PCI_EXPRESS_LIB_ADDRESS(bus, device, function, 0).
static UINTN ConfigAddress(UINTN Address) { return PcdPciExpressBaseAddress + Address; }

UINT8 PciExpressRead8(UINTN Address) { return MmioRead8(ConfigAddress(Address)); }
UINT16 PciExpressRead16(UINTN Address) { return MmioRead16(ConfigAddress(Address)); }
UINT32 PciExpressRead32(UINTN Address) { return MmioRead32(ConfigAddress(Address)); }
UINT8 PciExpressWrite8(UINTN Address, UINT8 Value) {
  return MmioWrite8(ConfigAddress(Address), Value);
}
UINT16 PciExpressWrite16(UINTN Address, UINT16 Value) {
  return MmioWrite16(ConfigAddress(Address), Value);
}
UINT32 PciExpressWrite32(UINTN Address, UINT32 Value) {
  return MmioWrite32(ConfigAddress(Address), Value);
}

UINT8 PciRead8(UINTN Address) { return PciExpressRead8(Address); }
UINT16 PciRead16(UINTN Address) { return PciExpressRead16(Address); }
UINT32 PciRead32(UINTN Address) { return PciExpressRead32(Address); }
UINT8 PciWrite8(UINTN Address, UINT8 Value) { return PciExpressWrite8(Address, Value); }
UINT16 PciWrite16(UINTN Address, UINT16 Value) { return PciExpressWrite16(Address, Value); }
UINT32 PciWrite32(UINTN Address, UINT32 Value) { return PciExpressWrite32(Address, Value); }
// A separate read and write, so a change made to the register between them is lost.
UINT16 PciOr16(UINTN Address, UINT16 OrData) {
  return PciWrite16(Address, (UINT16)(PciRead16(Address) | OrData));
}
// AndData holds the bits to keep: 0x0007 with mask 0xFFFB writes back 0x0003.
UINT16 PciAnd16(UINTN Address, UINT16 AndData) {
  return PciWrite16(Address, (UINT16)(PciRead16(Address) & AndData));
}
