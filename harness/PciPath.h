// The VM's PCI side of a run: the configuration window the driver reaches
// (q35 keeps it at 0xB0000000; the driver uses 0x80000000), the trace
// device's path behind the root port at 0:14.0, and the checks that nothing
// else of the machine answers where the driver will write.
#pragma once

#include <Uefi.h>

namespace harness {

// Where q35's firmware puts the configuration window, and where the driver
// expects it.
inline constexpr UINT64 kFirmwareConfigBase = 0xB0000000;
inline constexpr UINT64 kDriverConfigBase = 0x80000000;
inline constexpr UINT64 kConfigWindowSize = 0x10000000;
// The memory the driver gives the trace device while it owns the path.
inline constexpr UINT64 kTraceMemoryBase = 0x94000000;
inline constexpr UINT64 kTraceMemorySize = 0x01000000;

// Configuration access through the legacy 0xCF8/0xCFC ports, which work
// wherever the memory-mapped window is.
UINT32 CfgRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset);
UINT16 CfgRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset);
UINT8 CfgRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset);
void CfgWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 Value);
void CfgWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT16 Value);

// The host bridge's configuration window base (PCIEXBAR), 0 when disabled.
UINT64 ConfigWindowBase();
// Moves the window (256 MiB, enabled) to Base; false when the host bridge
// did not take it.
bool MoveConfigWindow(UINT64 Base);

// Checks that the firmware's memory space map and every PCI function's BARs
// and bridge windows leave [Base, Base + Size) alone. On a clash, writes what
// claims the range into Why and returns false.
bool RangeIsFree(UINT64 Base, UINT64 Size, CHAR8 *Why, UINTN WhySize);

// The trace device's path as the firmware set it up.
struct TracePath {
  bool root_port = false;  // a bridge answers at 0:14.0
  bool present = false;    // the root port has buses, with a bridge below it
  bool endpoint = false;   // the endpoint answers below the bridge
  UINT8 bridge_bus = 0;    // the root port's secondary bus
  UINT8 endpoint_bus = 0;  // the bridge's secondary bus
  UINT32 endpoint_id = 0xFFFFFFFF;
  UINT32 saved_root[11] = {};  // registers 0x04 .. 0x2C as the firmware left them
  UINT32 saved_bridge[11] = {};
  UINT32 saved_endpoint[9] = {};  // 0x04 .. 0x24
};

// Finds the path and keeps the firmware's registers.
TracePath FindTracePath();
// Disconnects the firmware's driver of the endpoint, so nothing else uses
// its memory while the driver owns the path.
EFI_STATUS DisconnectEndpoint(const TracePath &Path);
// Leaves the path as the driver expects to find it: every register the
// driver programs at 0, the root port without bus numbers.
void ClearTracePath(const TracePath &Path);
// Puts the firmware's registers back.
void RestoreTracePath(const TracePath &Path);

// The trace window, opened the way the driver opens it, through the
// configuration window at kDriverConfigBase (which must be in place).
// Writes a header and a zero position so the window is present and empty.
bool InitTraceWindow();
// Reads the text the window holds, descrambled, into Text (at most
// Capacity bytes); returns the position the window reported, or -1 when
// the window could not be opened.
INT64 ReadTraceWindow(UINT8 *Text, UINTN Capacity);

}  // namespace harness
