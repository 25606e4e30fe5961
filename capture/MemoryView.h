// The memory the firmware describes, from its memory map: the capture
// follows an address that leads out of the HOB list only when every byte it
// reads lies in memory the map lists as readable: system memory (loader,
// boot-services and runtime-services code and data, conventional, ACPI
// reclaim and NVS), or reserved or persistent memory with the write-back
// attribute. Not I/O space, not unusable memory, not a hole, and not a
// reserved range that may be device registers.
#pragma once

#include <Uefi.h>

namespace capture {

struct MemoryView {
  UINT8 *Map = nullptr;  // pool copy of GetMemoryMap's descriptors
  UINTN Size = 0;
  UINTN DescriptorSize = 0;
};

// Reads the memory map; the service's status, or EFI_OUT_OF_RESOURCES.
// Without a map nothing counts as readable.
EFI_STATUS LoadMemoryView(EFI_BOOT_SERVICES *BootServices, MemoryView *View);
void FreeMemoryView(EFI_BOOT_SERVICES *BootServices, MemoryView *View);

// Whether [Start, Start + Size) lies wholly in memory the map lists as
// readable; false for an empty range or one that wraps.
bool RangeReadable(const MemoryView &View, UINT64 Start, UINT64 Size);

// Where the readable memory that begins at Start ends (the first byte that
// is not readable), at most Limit bytes on; Start itself when Start is not
// readable.
UINT64 ReadableEnd(const MemoryView &View, UINT64 Start, UINT64 Limit);

}  // namespace capture
