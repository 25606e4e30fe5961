// Trace window writer: appends debug text, scrambled, to the running log in
// the trace device's memory, programming the bridge path for the duration
// of the call when nobody else has.
#include "debug/trace/TraceWindowInternal.h"

#include "kit/IoLib.h"

static constexpr UINT16 TRACE_PATH_DECODE = PCI_COMMAND_IO_SPACE | PCI_COMMAND_MEMORY_SPACE;

static UINTN RootPortRegister(UINT8 RootBus, UINTN Register) {
  return PCI_LIB_ADDRESS(RootBus, TRACE_ROOT_PORT_DEVICE, TRACE_ROOT_PORT_FUNCTION, Register);
}

static UINTN BridgeRegister(UINT8 SecondaryBus, UINTN Register) {
  return PCI_LIB_ADDRESS(SecondaryBus, 0, 0, Register);
}

static UINTN EndpointRegister(UINT8 SecondaryBus, UINTN Register) {
  return PCI_LIB_ADDRESS(SecondaryBus + 1u, 0, 0, Register);
}

BOOLEAN IsBootProcessor(VOID) {
  return (BOOLEAN)((AsmReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_BSP) != 0);
}

EFI_STATUS OpenTracePath(UINT8 RootBus, UINT8 SecondaryBus, UINT32 MemoryBase,
                         UINT32 BridgeWindow) {
  UINT32 EndpointBus = SecondaryBus + 1u;
  // The root port first: the functions below it are reachable only once it
  // forwards configuration cycles to buses S..S+1.
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_BUS_NUMBERS),
             RootBus | (UINT32)SecondaryBus << 8 | EndpointBus << 16);
  PciWrite16(RootPortRegister(RootBus, PCI_BRIDGE_IO_BASE_LIMIT), PCI_BRIDGE_IO_WINDOW_CLOSED);
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_MEMORY_BASE_LIMIT), BridgeWindow);
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT), BridgeWindow);
  PciWrite16(RootPortRegister(RootBus, PCI_COMMAND), TRACE_PATH_DECODE);

  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_BUS_NUMBERS),
             SecondaryBus | EndpointBus << 8 | EndpointBus << 16);
  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_MEMORY_BASE_LIMIT), BridgeWindow);
  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT), BridgeWindow);
  PciWrite16(BridgeRegister(SecondaryBus, PCI_COMMAND), TRACE_PATH_DECODE);

  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR0), MemoryBase);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR1), 0xFFFFFFFF);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR2), 0xFFFFFFFF);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_COMMAND), TRACE_PATH_DECODE);

  if (PciRead32(EndpointRegister(SecondaryBus, PCI_VENDOR_ID)) == 0xFFFFFFFF) {
    CloseTracePath(RootBus, SecondaryBus);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

VOID CloseTracePath(UINT8 RootBus, UINT8 SecondaryBus) {
  PciWrite32(EndpointRegister(SecondaryBus, PCI_COMMAND), 0);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR0), 0);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR1), 0);
  PciWrite32(EndpointRegister(SecondaryBus, PCI_BAR2), 0);

  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_BUS_NUMBERS), 0);
  PciWrite16(BridgeRegister(SecondaryBus, PCI_COMMAND), 0);
  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_MEMORY_BASE_LIMIT), 0);
  PciWrite32(BridgeRegister(SecondaryBus, PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT), 0);

  PciWrite16(RootPortRegister(RootBus, PCI_COMMAND), 0);
  PciWrite16(RootPortRegister(RootBus, PCI_BRIDGE_IO_BASE_LIMIT), 0);
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_MEMORY_BASE_LIMIT), 0);
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT), 0);
  // Last, so that the bridge and the endpoint stay reachable while cleared.
  PciWrite32(RootPortRegister(RootBus, PCI_BRIDGE_BUS_NUMBERS), 0);
}

VOID TraceWindowWrite(CONST CHAR8 *Text, UINTN Length) {
  // Application processors have no business in the shared log, and no lock
  // would keep them from tearing the position.
  if (!IsBootProcessor()) {
    return;
  }
  // Bus numbers on the root port mean another agent owns the path; the
  // window is then used where that agent left it.
  BOOLEAN Opened = FALSE;
  if (PciRead32(RootPortRegister(TRACE_ROOT_BUS, PCI_BRIDGE_BUS_NUMBERS)) == 0) {
    if (EFI_ERROR(OpenTracePath(TRACE_ROOT_BUS, TRACE_SECONDARY_BUS, TRACE_ENDPOINT_MEMORY_BASE,
                                TRACE_BRIDGE_MEMORY_WINDOW))) {
      return;
    }
    Opened = TRUE;
  }

  if (MmioRead32(TRACE_WINDOW_BASE + TRACE_WINDOW_HEADER) != TRACE_WINDOW_ABSENT) {
    UINT32 Position = MmioRead32(TRACE_WINDOW_BASE + TRACE_WINDOW_POSITION);
    for (; Length > 0; Length--, Text++) {
      if (Position >= TRACE_POSITION_LIMIT) {
        // Also pulls a corrupt position beyond the text area back to "full".
        Position = TRACE_POSITION_LIMIT;
        break;
      }
      MmioWrite8(TRACE_WINDOW_BASE + TRACE_WINDOW_TEXT + Position,
                 (UINT8)((UINT8)*Text ^ TRACE_SCRAMBLE_BYTE));
      Position++;
    }
    MmioWrite32(TRACE_WINDOW_BASE + TRACE_WINDOW_POSITION, Position);
  }

  if (Opened) {
    CloseTracePath(TRACE_ROOT_BUS, TRACE_SECONDARY_BUS);
  }
}
