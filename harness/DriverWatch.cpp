/*
 * Replaces five boot services with wrappers that call the firmware's own service first and then,
 * if the call succeeded and returns into the watched image, update a fixed table of handles, pool
 * and pages. WatchDriver sets the image range and puts the wrappers in; ReportDriverHoldings takes
 * them out and prints what is still held. The table, the saved service pointers and the watching
 * flag are shared between them.
 */
#include "harness/DriverWatch.h"

#include "harness/Report.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

enum HoldingKind : UINT8 { kHandle, kPool, kPages };

struct Holding {
  HoldingKind Kind;
  UINT64 Base;
  UINT64 Size;
  bool Freed;  // given back by the driver: no longer its, and soon someone else's
};

// The driver allocates a few buffers per DIMM at most; what does not fit is
// counted, so the host side knows the list is short.
constexpr UINTN kMaxHoldings = 128;
constinit Holding mHoldings[kMaxHoldings] = {};
// Slots in use, freed ones included; it never goes down.
constinit UINTN mHoldingCount = 0;
constinit UINTN mDropped = 0;

constinit UINT64 mImageBase = 0;
constinit UINT64 mImageEnd = 0;
constinit bool mWatching = false;
constinit bool mReported = false;

constinit EFI_ALLOCATE_POOL mAllocatePool = nullptr;
constinit EFI_ALLOCATE_PAGES mAllocatePages = nullptr;
constinit EFI_INSTALL_PROTOCOL_INTERFACE mInstallProtocolInterface = nullptr;
constinit EFI_FREE_POOL mFreePool = nullptr;
constinit EFI_FREE_PAGES mFreePages = nullptr;

// The return address comes in as an argument because each wrapper must read its own; read in here,
// it would point into the wrapper.
bool FromDriver(VOID *ReturnAddress) {
  UINT64 Address = (UINT64)ReturnAddress;
  return mWatching && Address >= mImageBase && Address < mImageEnd;
}

// A freed slot of the same kind and base is taken over with the new size, and a live one of equal
// size stays as it is: handles have size 0, so a second protocol on one handle adds no entry.
void Remember(HoldingKind Kind, UINT64 Base, UINT64 Size) {
  for (UINTN i = 0; i < mHoldingCount; i++) {
    Holding &H = mHoldings[i];
    if (H.Kind == Kind && H.Base == Base && (H.Freed || H.Size == Size)) {
      H.Size = Size;
      H.Freed = false;
      return;
    }
  }
  if (mHoldingCount == kMaxHoldings) {
    mDropped++;
    return;
  }
  mHoldings[mHoldingCount++] = {Kind, Base, Size, false};
}

// Goes through the whole table, since Remember can leave two live entries with one base and
// different sizes.
void Forget(HoldingKind Kind, UINT64 Base) {
  for (UINTN i = 0; i < mHoldingCount; i++) {
    if (mHoldings[i].Kind == Kind && mHoldings[i].Base == Base) mHoldings[i].Freed = true;
  }
}

// The wrappers run at whatever TPL their caller holds: they only call the
// firmware's own service and write the table above.
EFI_STATUS EFIAPI WatchedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = mAllocatePool(PoolType, Size, Buffer);
  if (!EFI_ERROR(Status) && Buffer && FromDriver(__builtin_return_address(0))) {
    Remember(kPool, (UINT64)*Buffer, Size);
  }
  return Status;
}

EFI_STATUS EFIAPI WatchedAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = mAllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status) && Memory && FromDriver(__builtin_return_address(0))) {
    Remember(kPages, *Memory, (UINT64)Pages * 4096);
  }
  return Status;
}

EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  EFI_STATUS Status = mFreePool(Buffer);
  if (!EFI_ERROR(Status) && FromDriver(__builtin_return_address(0))) Forget(kPool, (UINT64)Buffer);
  return Status;
}

EFI_STATUS EFIAPI WatchedFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_STATUS Status = mFreePages(Memory, Pages);
  if (!EFI_ERROR(Status) && FromDriver(__builtin_return_address(0))) Forget(kPages, Memory);
  return Status;
}

EFI_STATUS EFIAPI WatchedInstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType,
                                                  VOID *Interface) {
  EFI_STATUS Status = mInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  if (!EFI_ERROR(Status) && Handle && FromDriver(__builtin_return_address(0))) {
    // Read after the call: a caller that passes in a null handle gets the new one here.
    Remember(kHandle, (UINT64)*Handle, 0);
  }
  return Status;
}

void UpdateTableChecksum() {
  // The checksum covers its own field, which has to be zero while it is computed; it stays zero if
  // the calculation fails.
  gBS->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  if (!EFI_ERROR(gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Crc))) gBS->Hdr.CRC32 = Crc;
}

}  // namespace

void WatchDriver(EFI_HANDLE Image, UINT64 Base, UINT64 Size) {
  Report("driver-image 0x%lx 0x%lx 0x%lx", (UINT64)Image, Base, Size);
  mImageBase = Base;
  mImageEnd = Base + Size;
  Remember(kHandle, (UINT64)Image, 0);
  // A second call only moves the range and adds the handle. Saving the services again would store
  // the wrappers as the originals, and they would call themselves without end.
  if (mWatching) return;
  mWatching = true;
  mAllocatePool = gBS->AllocatePool;
  mAllocatePages = gBS->AllocatePages;
  mInstallProtocolInterface = gBS->InstallProtocolInterface;
  mFreePool = gBS->FreePool;
  mFreePages = gBS->FreePages;
  gBS->AllocatePool = WatchedAllocatePool;
  gBS->AllocatePages = WatchedAllocatePages;
  gBS->InstallProtocolInterface = WatchedInstallProtocolInterface;
  gBS->FreePool = WatchedFreePool;
  gBS->FreePages = WatchedFreePages;
  UpdateTableChecksum();
}

void ReportDriverHoldings() {
  if (mReported) return;
  mReported = true;
  if (mWatching) {
    // A wrapper that stays reachable through someone else's hook now records nothing, but still
    // needs the saved pointers, so those are kept.
    mWatching = false;
    if (gBS->AllocatePool == WatchedAllocatePool) gBS->AllocatePool = mAllocatePool;
    if (gBS->AllocatePages == WatchedAllocatePages) gBS->AllocatePages = mAllocatePages;
    if (gBS->InstallProtocolInterface == WatchedInstallProtocolInterface) {
      gBS->InstallProtocolInterface = mInstallProtocolInterface;
    }
    if (gBS->FreePool == WatchedFreePool) gBS->FreePool = mFreePool;
    if (gBS->FreePages == WatchedFreePages) gBS->FreePages = mFreePages;
    UpdateTableChecksum();
  }
  UINT32 Freed = 0;
  for (UINTN i = 0; i < mHoldingCount; i++) {
    const Holding &H = mHoldings[i];
    if (H.Freed) {
      Freed++;
    } else if (H.Kind == kHandle) {
      Report("driver-handle 0x%lx", H.Base);
    } else {
      Report("driver-memory %a 0x%lx 0x%lx", H.Kind == kPool ? "pool" : "pages", H.Base, H.Size);
    }
  }
  // mHoldingCount includes freed slots: with 10 in use and 3 of them freed, the first number is 7
  // and the last 3.
  Report("driver-holdings %u %u %u", (UINT32)(mHoldingCount - Freed), (UINT32)mDropped, Freed);
}

}  // namespace harness
