#include "capture/MemoryView.h"

namespace capture {
namespace {

// Memory a read cannot harm. System memory whatever its attributes; the
// types an earlier boot phase may leave records in that can also describe
// device memory (reserved, persistent) only when the range can be cached
// write-back, as RAM can and device registers cannot. Nothing else: not I/O
// space, not memory the firmware has marked unusable or not yet accepted, no
// type outside the standard ones.
bool Readable(const EFI_MEMORY_DESCRIPTOR &D) {
  switch (D.Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return true;
    case EfiReservedMemoryType:
    case EfiPersistentMemory:
      return (D.Attribute & EFI_MEMORY_WB) != 0;
    default:
      return false;
  }
}

// The readable descriptor that holds Address, as [Start, End); false when
// none does.
bool Containing(const MemoryView &View, UINT64 Address, UINT64 *Start, UINT64 *End) {
  if (!View.Map || View.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  for (UINTN Offset = 0; Offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= View.Size;
       Offset += View.DescriptorSize) {
    CONST EFI_MEMORY_DESCRIPTOR *D = (CONST EFI_MEMORY_DESCRIPTOR *)(View.Map + Offset);
    if (!Readable(*D) || D->NumberOfPages > (~0ull - D->PhysicalStart) / EFI_PAGE_SIZE) {
      continue;
    }
    UINT64 DescriptorEnd = D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE;
    if (Address >= D->PhysicalStart && Address < DescriptorEnd) {
      *Start = D->PhysicalStart;
      *End = DescriptorEnd;
      return true;
    }
  }
  return false;
}

}  // namespace

EFI_STATUS LoadMemoryView(EFI_BOOT_SERVICES *BootServices, MemoryView *View) {
  *View = MemoryView{};
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // The buffer's own allocation may add descriptors: a few spare ones, and
  // another try when even they are not enough.
  for (UINTN Attempt = 0; Attempt < 4 && Status == EFI_BUFFER_TOO_SMALL; Attempt++) {
    Size += 8 * (DescriptorSize ? DescriptorSize : 64);
    UINT8 *Map = nullptr;
    Status = BootServices->AllocatePool(EfiBootServicesData, Size, (VOID **)&Map);
    if (EFI_ERROR(Status)) return Status;
    Status = BootServices->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize,
                                        &Version);
    if (!EFI_ERROR(Status)) {
      View->Map = Map;
      View->Size = Size;
      View->DescriptorSize = DescriptorSize;
      return EFI_SUCCESS;
    }
    BootServices->FreePool(Map);
  }
  return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
}

void FreeMemoryView(EFI_BOOT_SERVICES *BootServices, MemoryView *View) {
  if (View->Map) BootServices->FreePool(View->Map);
  *View = MemoryView{};
}

UINT64 ReadableEnd(const MemoryView &View, UINT64 Start, UINT64 Limit) {
  UINT64 Cursor = Start;
  UINT64 Stop = Limit > ~0ull - Start ? ~0ull : Start + Limit;
  // Descriptors need not be sorted: find the one that holds the cursor,
  // move to its end, repeat.
  while (Cursor < Stop) {
    UINT64 DescriptorStart, DescriptorEnd;
    if (!Containing(View, Cursor, &DescriptorStart, &DescriptorEnd)) break;
    Cursor = DescriptorEnd;
  }
  return Cursor < Stop ? Cursor : Stop;
}

bool RangeReadable(const MemoryView &View, UINT64 Start, UINT64 Size) {
  if (Size == 0 || Size > ~0ull - Start) return false;
  return ReadableEnd(View, Start, Size) == Start + Size;
}

}  // namespace capture
