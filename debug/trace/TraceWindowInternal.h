// Trace window internals: the fixed bridge path to the trace device, the
// window layout and the path helpers, visible to the tests.
#pragma once

#include <Base.h>
#include <IndustryStandard/Pci.h>

#include "debug/trace/TraceWindow.h"

// The path: root port 0:14.0, the downstream bridge at S:0.0 below it and
// the endpoint at (S+1):0.0, whose BAR0 holds the window.
inline constexpr UINT8 TRACE_ROOT_BUS = 0x00;
inline constexpr UINT8 TRACE_ROOT_PORT_DEVICE = 0x0E;
inline constexpr UINT8 TRACE_ROOT_PORT_FUNCTION = 0x00;
inline constexpr UINT8 TRACE_SECONDARY_BUS = 0x01;
inline constexpr UINT8 TRACE_ENDPOINT_BUS = TRACE_SECONDARY_BUS + 1;

// Memory given to the endpoint while this side owns the path, and the
// bridges' 32-bit memory base/limit value that forwards all of it:
// base 0x94000000, limit 0x94FFFFFF.
inline constexpr UINT32 TRACE_ENDPOINT_MEMORY_BASE = 0x94000000;
inline constexpr UINT32 TRACE_BRIDGE_MEMORY_WINDOW = 0x94F09400;

inline constexpr UINT32 TRACE_WINDOW_OFFSET = 0xC00000;
inline constexpr UINTN TRACE_WINDOW_BASE =
    (TRACE_ENDPOINT_MEMORY_BASE & 0xFFFFFFF0u) + TRACE_WINDOW_OFFSET;

// Window layout: a header this side only reads (all ones: no window), the
// offset of the next text byte, then the text area.
inline constexpr UINTN TRACE_WINDOW_HEADER = 0x0;
inline constexpr UINTN TRACE_WINDOW_POSITION = 0x4;
inline constexpr UINTN TRACE_WINDOW_TEXT = 0x8;
inline constexpr UINT32 TRACE_WINDOW_ABSENT = 0xFFFFFFFF;
// Size of the text area; a position at or above it means the window is full.
inline constexpr UINT32 TRACE_POSITION_LIMIT = 0x3FFFF0;

// Every text byte is stored XOR this value, at every position and in every
// message. A reader of the window recovers the text by XOR with the same
// byte; the simulator's decoder (sim::TraceWindowText) does exactly that.
// Changing it changes the window format for every reader.
inline constexpr UINT8 TRACE_SCRAMBLE_BYTE = 0x5A;

// I/O base above I/O limit: the bridge forwards no I/O.
inline constexpr UINT16 PCI_BRIDGE_IO_WINDOW_CLOSED = 0x00F0;

inline constexpr UINT32 IA32_APIC_BASE = 0x1B;
inline constexpr UINT64 IA32_APIC_BASE_BSP = 1ull << 8;

// TRUE when this processor is the boot processor (IA32_APIC_BASE.BSP).
BOOLEAN IsBootProcessor(VOID);

// Gives the path bus numbers RootBus, SecondaryBus and SecondaryBus + 1,
// opens both bridges' memory windows at BridgeWindow and puts the endpoint's
// BAR0 at MemoryBase, decoding on. EFI_SUCCESS when the endpoint answers;
// EFI_NOT_FOUND when it does not, with the path closed again.
EFI_STATUS OpenTracePath(UINT8 RootBus, UINT8 SecondaryBus, UINT32 MemoryBase, UINT32 BridgeWindow);

// Writes 0 to every register OpenTracePath wrote, endpoint first and the
// root port's bus numbers last.
VOID CloseTracePath(UINT8 RootBus, UINT8 SecondaryBus);
