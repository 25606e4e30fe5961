/*
 * Handles the PCI side of a run through the 0xCF8/0xCFC port pair: it moves the host bridge's
 * configuration window, looks for anything that claims a memory range, and takes over and gives
 * back the bridges in front of the trace device. FindTracePath has to run while the firmware's bus
 * numbers are still in place, since ClearTracePath wipes them and RestoreTracePath works only from
 * the saved copy. InitTraceWindow and ReadTraceWindow each open the path with fixed bus numbers,
 * use the trace memory and zero the path again. They save nothing themselves, so the firmware's
 * values must have been captured before either is called.
 */
#include "harness/PciPath.h"

#include "harness/HarnessUefi.h"
#include "harness/Report.h"
#include "kit/BaseMemoryLib.h"
#include "kit/IoLib.h"
#include "kit/PrintLib.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;

// q35's host bridge: PCIEXBAR at 0:0.0 offset 0x60, 64 bits; bit 0 enables,
// bits 2:1 give the length (00: 256 MiB), bits 35:28 the base.
constexpr UINT8 kPciExBar = 0x60;
constexpr UINT32 kPciExBarEnable = 1;

// The trace device's path, as the driver's platform wires it.
constexpr UINT8 kRootPortDevice = 14;
// This side's own copy of the window format the trace device and its
// readers share.
constexpr UINT64 kWindowBase = kTraceMemoryBase + 0xC00000;
// The window starts 12 MiB into the 16 MiB trace range, which leaves 0x400000 bytes. The 8 bytes
// of header and position plus 0x3FFFF0 of text end at 0x3FFFF8, still inside it.
constexpr UINT32 kWindowTextLimit = 0x3FFFF0;
constexpr UINT8 kScramble = 0x5A;
constexpr UINT32 kWindowHeader = 0x45434152;  // "RACE": any value but all ones
constexpr UINT32 kBridgeWindow = 0x94F09400;  // base 0x94000000, limit 0x94FFFFFF

// Configuration header registers.
constexpr UINT8 kId = 0x00, kCommand = 0x04, kHeaderType = 0x0E, kBar0 = 0x10;
constexpr UINT8 kBusNumbers = 0x18, kIoBaseLimit = 0x1C, kMemoryBaseLimit = 0x20;
constexpr UINT8 kPrefetchBaseLimit = 0x24, kPrefetchBaseUpper = 0x28, kPrefetchLimitUpper = 0x2C;
constexpr UINT16 kCommandIoMemory = 0x0003;

// Bit 31 enables the configuration cycle. The low two offset bits are dropped because the data
// port works on whole dwords; the narrower accessors pick their bytes afterwards. Example: bus 0,
// device 14, function 0, offset 0x18 gives 0x80007018.
UINT32 Address(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  return 0x80000000u | ((UINT32)Bus << 16) | ((UINT32)(Device & 0x1F) << 11) |
         ((UINT32)(Function & 7) << 8) | (Offset & 0xFC);
}

// Bit 7 of the header type is the multi-function flag and is masked off. A function that does not
// answer reads 0xFF, which becomes 0x7F and so does not count as a bridge.
bool IsBridge(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (CfgRead8(Bus, Device, Function, kHeaderType) & 0x7F) == 1;
}

// One decoded range of a function: a BAR or a bridge window.
struct Range {
  UINT64 base, size;
};

// Both ranges are half-open, so neighbours do not clash: 16 MiB at 0x94000000 and a range starting
// at 0x95000000 do not overlap. An OtherSize of 0 overlaps nothing.
bool Overlaps(UINT64 Base, UINT64 Size, UINT64 OtherBase, UINT64 OtherSize) {
  return OtherSize && Base < OtherBase + OtherSize && OtherBase < Base + Size;
}

// Returns true when the function leaves the range alone. Why is written only on a clash, and the
// first clash ends the check.
bool CheckFunction(UINT8 Bus, UINT8 Device, UINT8 Function, UINT64 Base, UINT64 Size, CHAR8 *Why,
                   UINTN WhySize) {
  if (!(CfgRead16(Bus, Device, Function, kCommand) & 0x2)) return true;  // memory decoding off
  bool Bridge = IsBridge(Bus, Device, Function);
  // A bridge header has two BARs. Reading six there would take its bus number and window registers
  // for BARs.
  UINTN Bars = Bridge ? 2 : 6;
  for (UINTN i = 0; i < Bars; i++) {
    UINT8 Offset = (UINT8)(kBar0 + 4 * i);
    UINT32 Low = CfgRead32(Bus, Device, Function, Offset);
    if (Low & 1) continue;  // I/O BAR
    UINT64 BarBase = Low & ~0xFull;
    // Type 2 in bits 2:1 marks a 64-bit BAR whose upper half sits in the next register. The extra
    // increment keeps that upper half from being read as a BAR of its own.
    bool Wide = ((Low >> 1) & 3) == 2;
    if (Wide && i + 1 < Bars) {
      BarBase |= (UINT64)CfgRead32(Bus, Device, Function, (UINT8)(Offset + 4)) << 32;
      i++;
    }
    // Sizing would disturb the device; a BAR's base inside the range is
    // what matters here, with the smallest size a BAR can have.
    if (BarBase && Overlaps(Base, Size, BarBase, 16)) {
      AsciiSPrint(Why, WhySize, "BAR at 0x%lx of %u:%u.%u", BarBase, Bus, Device, Function);
      return false;
    }
  }
  if (Bridge) {
    // Each half of the register holds address bits 31:20 in its upper 12 bits. Example: 0x94F09400
    // gives base 0x94000000 and limit 0x94F00000, which is filled up to 0x94FFFFFF because the
    // window's granularity is 1 MiB.
    UINT32 Memory = CfgRead32(Bus, Device, Function, kMemoryBaseLimit);
    UINT64 MemBase = (UINT64)(Memory & 0xFFF0) << 16,
           MemLimit = ((UINT64)(Memory & 0xFFF00000)) | 0xFFFFF;
    // A limit below the base is how a bridge expresses a closed window, so such a pair is skipped.
    if (MemLimit > MemBase && Overlaps(Base, Size, MemBase, MemLimit - MemBase + 1)) {
      AsciiSPrint(Why, WhySize, "memory window 0x%lx-0x%lx of bridge %u:%u.%u", MemBase, MemLimit,
                  Bus, Device, Function);
      return false;
    }
    UINT32 Prefetch = CfgRead32(Bus, Device, Function, kPrefetchBaseLimit);
    UINT64 PfBase = (UINT64)(Prefetch & 0xFFF0) << 16,
           PfLimit = ((UINT64)(Prefetch & 0xFFF00000)) | 0xFFFFF;
    // A low nibble of 1 says the prefetchable window is 64 bits wide. Only then do the two upper
    // registers hold address bits 63:32.
    if ((Prefetch & 0xF) == 1) {
      PfBase |= (UINT64)CfgRead32(Bus, Device, Function, kPrefetchBaseUpper) << 32;
      PfLimit |= (UINT64)CfgRead32(Bus, Device, Function, kPrefetchLimitUpper) << 32;
    }
    if (PfLimit > PfBase && Overlaps(Base, Size, PfBase, PfLimit - PfBase + 1)) {
      AsciiSPrint(Why, WhySize, "prefetchable window 0x%lx-0x%lx of bridge %u:%u.%u", PfBase,
                  PfLimit, Bus, Device, Function);
      return false;
    }
  }
  return true;
}

}  // namespace

// Address and data are two separate port accesses, so nothing may select another register between
// them.
UINT32 CfgRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  IoWrite32(kConfigAddressPort, Address(Bus, Device, Function, Offset));
  return IoRead32(kConfigDataPort);
}

// Offset bit 1 selects the half of the dword: offset 0x06 reads the dword at 0x04 and shifts it
// right by 16. Offsets are expected to be even.
UINT16 CfgRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  return (UINT16)(CfgRead32(Bus, Device, Function, Offset) >> (8 * (Offset & 2)));
}

// Example: offset 0x0E reads the dword at 0x0C and shifts it right by 16.
UINT8 CfgRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  return (UINT8)(CfgRead32(Bus, Device, Function, Offset) >> (8 * (Offset & 3)));
}

void CfgWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 Value) {
  IoWrite32(kConfigAddressPort, Address(Bus, Device, Function, Offset));
  IoWrite32(kConfigDataPort, Value);
}

// Writes through 0xCFC or 0xCFE, so only the two addressed bytes change. That matters for the
// command and I/O window registers, whose dwords also hold status bits that are cleared by writing
// ones to them.
void CfgWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT16 Value) {
  IoWrite32(kConfigAddressPort, Address(Bus, Device, Function, Offset));
  IoWrite16((UINT16)(kConfigDataPort + (Offset & 2)), Value);
}

// The mask keeps bits 35:28, so an enabled register of 0xB0000001 gives 0xB0000000.
UINT64 ConfigWindowBase() {
  UINT64 Bar = CfgRead32(0, 0, 0, kPciExBar) | ((UINT64)CfgRead32(0, 0, 0, kPciExBar + 4) << 32);
  return (Bar & kPciExBarEnable) ? (Bar & 0xFF0000000ull) : 0;
}

// Base has to be a multiple of 256 MiB below 64 GiB. The read-back keeps only bits 35:28, so
// 0x88000000 would come back as 0x80000000 and the call would return false. Writing the base with
// just the enable bit also leaves the length bits at 00, which selects 256 MiB.
bool MoveConfigWindow(UINT64 Base) {
  // Off first, so the window is never decoded at a half-written base.
  CfgWrite32(0, 0, 0, kPciExBar, 0);
  CfgWrite32(0, 0, 0, kPciExBar + 4, (UINT32)(Base >> 32));
  CfgWrite32(0, 0, 0, kPciExBar, (UINT32)Base | kPciExBarEnable);
  return ConfigWindowBase() == Base;
}

// Checks the memory space map first and then scans the buses, stopping at the first clash so that
// Why names a single claimant. The trace device's own bridges and endpoint are not exempt: while
// their memory decoding is on, they count like any other function.
bool RangeIsFree(UINT64 Base, UINT64 Size, CHAR8 *Why, UINTN WhySize) {
  HARNESS_DXE_SERVICES *Dxe = nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; i++) {
    if (CompareGuid(&gST->ConfigurationTable[i].VendorGuid, &gHarnessDxeServicesTableGuid)) {
      Dxe = (HARNESS_DXE_SERVICES *)gST->ConfigurationTable[i].VendorTable;
    }
  }
  if (!Dxe) {
    AsciiSPrint(Why, WhySize, "no DXE services table to read the memory space map from");
    return false;
  }
  UINTN Count = 0;
  HARNESS_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  // The service allocates the map and the caller owns it, hence the FreePool once the loop is done
  // with it.
  if (EFI_ERROR(Dxe->GetMemorySpaceMap(&Count, &Map))) {
    AsciiSPrint(Why, WhySize, "the memory space map cannot be read");
    return false;
  }
  bool Free = true;
  for (UINTN i = 0; i < Count && Free; i++) {
    // Only non-existent space is unclaimed. Reserved and memory-mapped I/O entries count as
    // clashes just as RAM does.
    if (Map[i].GcdMemoryType != HarnessGcdMemoryTypeNonExistent &&
        Overlaps(Base, Size, Map[i].BaseAddress, Map[i].Length)) {
      AsciiSPrint(Why, WhySize, "the firmware's memory space map has type %u at 0x%lx-0x%lx",
                  (UINT32)Map[i].GcdMemoryType, Map[i].BaseAddress,
                  Map[i].BaseAddress + Map[i].Length - 1);
      Free = false;
    }
  }
  gBS->FreePool(Map);
  // Every function the firmware's buses reach: from bus 0 through the
  // bridges' secondary buses.
  for (UINTN Bus = 0; Bus < 256 && Free; Bus++) {
    for (UINT8 Device = 0; Device < 32 && Free; Device++) {
      for (UINT8 Function = 0; Function < 8 && Free; Function++) {
        UINT32 Id = CfgRead32((UINT8)Bus, Device, Function, kId);
        if (Id == 0xFFFFFFFF || Id == 0) {
          // A device without function 0 is absent. A gap among the higher functions is allowed, so
          // there the scan goes on.
          if (Function == 0) break;
          continue;
        }
        Free = CheckFunction((UINT8)Bus, Device, Function, Base, Size, Why, WhySize);
        // Without the multi-function flag in function 0 the other numbers are not probed, since a
        // single-function device may answer to them as well.
        if (Function == 0 && !(CfgRead8((UINT8)Bus, Device, 0, kHeaderType) & 0x80)) break;
      }
    }
  }
  return Free;
}

// Fills the result in stages and returns early, so the flags tell how far the walk got: root port,
// then bridge, then endpoint. The registers of both bridges are saved only when present is set,
// and those of the endpoint only when endpoint is set.
TracePath FindTracePath() {
  TracePath Path;
  if (CfgRead32(0, kRootPortDevice, 0, kId) == 0xFFFFFFFF || !IsBridge(0, kRootPortDevice, 0)) {
    return Path;
  }
  Path.root_port = true;
  // Byte 1 of this register is the secondary bus: 0x00020100 means primary 0, secondary 1,
  // subordinate 2.
  Path.bridge_bus = (UINT8)(CfgRead32(0, kRootPortDevice, 0, kBusNumbers) >> 8);
  // A secondary bus of 0 means none was assigned. Following it would lead back to bus 0.
  if (Path.bridge_bus == 0 || CfgRead32(Path.bridge_bus, 0, 0, kId) == 0xFFFFFFFF ||
      !IsBridge(Path.bridge_bus, 0, 0)) {
    return Path;
  }
  Path.endpoint_bus = (UINT8)(CfgRead32(Path.bridge_bus, 0, 0, kBusNumbers) >> 8);
  Path.present = true;
  // Slot i holds the register at 4 + 4 * i, so slot 0 is command and status and slot 10 is 0x2C.
  // RestoreTracePath relies on this mapping.
  for (UINTN i = 0; i < 11; i++) {
    Path.saved_root[i] = CfgRead32(0, kRootPortDevice, 0, (UINT8)(kCommand + 4 * i));
    Path.saved_bridge[i] = CfgRead32(Path.bridge_bus, 0, 0, (UINT8)(kCommand + 4 * i));
  }
  if (Path.endpoint_bus != 0) {
    Path.endpoint_id = CfgRead32(Path.endpoint_bus, 0, 0, kId);
    Path.endpoint = Path.endpoint_id != 0xFFFFFFFF;
    for (UINTN i = 0; i < 9 && Path.endpoint; i++) {
      Path.saved_endpoint[i] = CfgRead32(Path.endpoint_bus, 0, 0, (UINT8)(kCommand + 4 * i));
    }
  }
  return Path;
}

// Finds the endpoint's handle by its location among the PCI I/O instances. An endpoint that
// answers but has no such handle gives EFI_NOT_FOUND; without an endpoint there is nothing to do
// and the call succeeds.
EFI_STATUS DisconnectEndpoint(const TracePath &Path) {
  if (!Path.endpoint) return EFI_SUCCESS;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gHarnessPciIoProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  Status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; i++) {
    HARNESS_PCI_IO *PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gHarnessPciIoProtocolGuid, (VOID **)&PciIo))) {
      continue;
    }
    UINTN Segment, Bus, Device, Function;
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) continue;
    if (Segment == 0 && Bus == Path.endpoint_bus && Device == 0 && Function == 0) {
      // Null for driver and child disconnects every driver that manages this handle.
      Status = gBS->DisconnectController(Handles[i], nullptr, nullptr);
      // No driver at all is as good as one disconnected.
      if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
      break;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

// Works from the endpoint upwards, because each function is reachable only while the bridges above
// it still have their bus numbers. On every function the command register goes first, so nothing
// is decoded while its addresses change.
void ClearTracePath(const TracePath &Path) {
  if (!Path.present) return;
  if (Path.endpoint) {
    CfgWrite16(Path.endpoint_bus, 0, 0, kCommand, 0);
    for (UINT8 Bar = 0; Bar < 3; Bar++)
      CfgWrite32(Path.endpoint_bus, 0, 0, (UINT8)(kBar0 + 4 * Bar), 0);
  }
  const UINT8 Buses[] = {Path.bridge_bus, 0};
  for (UINT8 Bus : Buses) {
    // The bridge below the root port is device 0 on its own bus. present guarantees that this bus
    // is not 0, so bus 0 always means the root port here.
    UINT8 Device = Bus == 0 ? kRootPortDevice : 0;
    CfgWrite16(Bus, Device, 0, kCommand, 0);
    CfgWrite16(Bus, Device, 0, kIoBaseLimit, 0);
    CfgWrite32(Bus, Device, 0, kMemoryBaseLimit, 0);
    CfgWrite32(Bus, Device, 0, kPrefetchBaseLimit, 0);
    CfgWrite32(Bus, Device, 0, kPrefetchBaseUpper, 0);
    CfgWrite32(Bus, Device, 0, kPrefetchLimitUpper, 0);
    CfgWrite32(Bus, Device, 0, kBusNumbers, 0);
  }
}

void RestoreTracePath(const TracePath &Path) {
  if (!Path.present) return;
  // Bus numbers first, from the root port down, so each function below is
  // reachable when its turn comes; decoding last.
  auto Restore = [](UINT8 Bus, UINT8 Device, const UINT32 *Saved) {
    // The index undoes the save layout: (0x18 - 0x04) / 4 = 5 for the bus numbers and (0x2C -
    // 0x04) / 4 = 10 for the last register.
    CfgWrite32(Bus, Device, 0, kBusNumbers, Saved[(kBusNumbers - kCommand) / 4]);
    CfgWrite16(Bus, Device, 0, kIoBaseLimit, (UINT16)Saved[(kIoBaseLimit - kCommand) / 4]);
    const UINT8 Windows[] = {kMemoryBaseLimit, kPrefetchBaseLimit, kPrefetchBaseUpper,
                             kPrefetchLimitUpper};
    for (UINT8 Offset : Windows) {
      CfgWrite32(Bus, Device, 0, Offset, Saved[(Offset - kCommand) / 4]);
    }
  };
  Restore(0, kRootPortDevice, Path.saved_root);
  Restore(Path.bridge_bus, 0, Path.saved_bridge);
  if (Path.endpoint) {
    for (UINT8 Bar = 0; Bar < 3; Bar++) {
      UINT8 Offset = (UINT8)(kBar0 + 4 * Bar);
      CfgWrite32(Path.endpoint_bus, 0, 0, Offset, Path.saved_endpoint[(Offset - kCommand) / 4]);
    }
    // The cast keeps the command half of slot 0 and drops the saved status bits. Decoding comes
    // back from the endpoint up, so the root port starts forwarding only when everything below it
    // is set.
    CfgWrite16(Path.endpoint_bus, 0, 0, kCommand, (UINT16)Path.saved_endpoint[0]);
  }
  CfgWrite16(Path.bridge_bus, 0, 0, kCommand, (UINT16)Path.saved_bridge[0]);
  CfgWrite16(0, kRootPortDevice, 0, kCommand, (UINT16)Path.saved_root[0]);
}

namespace {

// The trace device's path at the buses and memory the driver uses; true
// when the endpoint answers.
bool OpenWindowPath() {
  // Primary 0, secondary 1, subordinate 2. This has to come first: configuration cycles for buses
  // 1 and 2 pass the root port only with these numbers in place.
  CfgWrite32(0, kRootPortDevice, 0, kBusNumbers, 0x00020100);
  // I/O base 0xF0 with limit 0x00 puts the limit below the base, which closes the I/O window.
  CfgWrite16(0, kRootPortDevice, 0, kIoBaseLimit, 0x00F0);
  CfgWrite32(0, kRootPortDevice, 0, kMemoryBaseLimit, kBridgeWindow);
  CfgWrite32(0, kRootPortDevice, 0, kPrefetchBaseLimit, kBridgeWindow);
  CfgWrite16(0, kRootPortDevice, 0, kCommand, kCommandIoMemory);
  // Primary 1, secondary 2, subordinate 2, which makes the endpoint on bus 2 reachable.
  CfgWrite32(1, 0, 0, kBusNumbers, 0x00020201);
  CfgWrite32(1, 0, 0, kMemoryBaseLimit, kBridgeWindow);
  CfgWrite32(1, 0, 0, kPrefetchBaseLimit, kBridgeWindow);
  CfgWrite16(1, 0, 0, kCommand, kCommandIoMemory);
  CfgWrite32(2, 0, 0, kBar0, (UINT32)kTraceMemoryBase);
  CfgWrite16(2, 0, 0, kCommand, kCommandIoMemory);
  return CfgRead32(2, 0, 0, kId) != 0xFFFFFFFF;
}

// Zeroes what OpenWindowPath wrote, from the endpoint up. The root port's bus numbers go last,
// since clearing them cuts off buses 1 and 2.
void CloseWindowPath() {
  CfgWrite16(2, 0, 0, kCommand, 0);
  CfgWrite32(2, 0, 0, kBar0, 0);
  CfgWrite32(1, 0, 0, kBusNumbers, 0);
  CfgWrite16(1, 0, 0, kCommand, 0);
  CfgWrite32(1, 0, 0, kMemoryBaseLimit, 0);
  CfgWrite32(1, 0, 0, kPrefetchBaseLimit, 0);
  CfgWrite16(0, kRootPortDevice, 0, kCommand, 0);
  CfgWrite16(0, kRootPortDevice, 0, kIoBaseLimit, 0);
  CfgWrite32(0, kRootPortDevice, 0, kMemoryBaseLimit, 0);
  CfgWrite32(0, kRootPortDevice, 0, kPrefetchBaseLimit, 0);
  CfgWrite32(0, kRootPortDevice, 0, kBusNumbers, 0);
}

}  // namespace

// The path is closed even when the endpoint did not answer, because the bridges have been
// programmed by then.
bool InitTraceWindow() {
  bool Open = OpenWindowPath();
  if (Open) {
    MmioWrite32(kWindowBase, kWindowHeader);
    MmioWrite32(kWindowBase + 4, 0);
  }
  CloseWindowPath();
  return Open;
}

INT64 ReadTraceWindow(UINT8 *Text, UINTN Capacity) {
  if (!OpenWindowPath()) {
    CloseWindowPath();
    return -1;
  }
  UINT32 Position = MmioRead32(kWindowBase + 4);
  // The copy is limited by the window's text area and by Capacity, but the raw position is
  // returned. With a position of 5000 and a Capacity of 4096, the caller gets 4096 bytes and the
  // value 5000, and can tell that text is missing.
  UINTN Count = Position < kWindowTextLimit ? Position : kWindowTextLimit;
  if (Count > Capacity) Count = Capacity;
  // XOR with the same byte undoes the scrambling: 0x1B ^ 0x5A = 0x41, "A".
  for (UINTN i = 0; i < Count; i++) Text[i] = MmioRead8(kWindowBase + 8 + i) ^ kScramble;
  CloseWindowPath();
  return Position;
}

}  // namespace harness
