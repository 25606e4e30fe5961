// Host backend of kit/IoLib.h and the processor primitives of kit/BaseLib.h.
#include <cstdio>
#include <cstdlib>

#include "kit/BaseLib.h"
#include "kit/IoLib.h"
#include "platform/host/HostBus.h"

namespace host {
namespace {
// Borrowed, not owned: whoever installs a bus keeps it alive while accesses can happen and
// installs null or another bus before destroying it.
HardwareBus *gBus = nullptr;

// The functions below all reach the bus through here, so the null check sits in one place.
HardwareBus &Bus() {
  if (gBus == nullptr) {
    std::fprintf(stderr, "hardware access with no simulated machine\n");
    std::abort();
  }
  return *gBus;
}
}  // namespace

void SetHardwareBus(HardwareBus *bus) { gBus = bus; }
HardwareBus *GetHardwareBus() { return gBus; }
}  // namespace host

using host::Bus;

// Ports are cut to 16 bits, so 0x10CF8 reaches the bus as 0x0CF8. The bus answers in 32 bits
// whatever the width, and the cast keeps the low part: 0x1234 gives 0x34.
UINT8 IoRead8(UINTN Port) { return (UINT8)Bus().IoRead((uint16_t)Port, 8); }
UINT16 IoRead16(UINTN Port) { return (UINT16)Bus().IoRead((uint16_t)Port, 16); }
UINT32 IoRead32(UINTN Port) { return Bus().IoRead((uint16_t)Port, 32); }
// Returns the value passed in, not one read back from the bus.
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  Bus().IoWrite((uint16_t)Port, 8, Value);
  return Value;
}
UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  Bus().IoWrite((uint16_t)Port, 16, Value);
  return Value;
}
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  Bus().IoWrite((uint16_t)Port, 32, Value);
  return Value;
}

// Unlike a port, the address is passed on without a narrowing cast.
UINT8 MmioRead8(UINTN Address) { return (UINT8)Bus().MmioRead(Address, 8); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)Bus().MmioRead(Address, 16); }
UINT32 MmioRead32(UINTN Address) { return Bus().MmioRead(Address, 32); }
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  Bus().MmioWrite(Address, 8, Value);
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  Bus().MmioWrite(Address, 16, Value);
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  Bus().MmioWrite(Address, 32, Value);
  return Value;
}

UINT64 AsmReadMsr64(UINT32 Index) { return Bus().MsrRead(Index); }
// The bus decides what a breakpoint does; no trap instruction is executed here.
VOID CpuBreakpoint(VOID) { Bus().Breakpoint(); }
VOID CpuPause(VOID) { Bus().Pause(); }
