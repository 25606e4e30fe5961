/*
 * Turns a platform file into live firmware state: blobs in memory, an extended HOB list,
 * protocols, CMOS bytes, PCD settings and serial adapters that record what is written to them.
 * LayPlatform does the bulk of it and fills a PlatformLayout, which RefuseTcg2, HideHobList and
 * ShowHobList later act on, so it has to succeed before they are called. The PCD and TCG2
 * protocols are replaced by copies with one function swapped, and RestoreFirmwareProtocols puts
 * the firmware's instances back. The tables, counts and saved pointers are file-wide and are not
 * reset, so the code is built for one platform per run.
 */
#include "harness/HarnessUefi.h"
#include "harness/Platform.h"

#include <Pi/Hob.h>
#include <Protocol/Pcd.h>
#include <Protocol/SerialIo.h>
#include <Protocol/Tcg2.h>

#include "harness/PlatformFile.h"
#include "harness/Report.h"
#include "kit/BaseMemoryLib.h"
#include "kit/IoLib.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

// These limits size static tables. An entry beyond its limit makes the whole platform fail instead
// of being dropped.
constexpr UINTN kMaxBlobs = 16;
constexpr UINTN kMaxAdapters = 8;
constexpr UINTN kMaxPcdBools = 8;
constexpr UINTN kAdapterCapacity = 64 * 1024;

struct Blob {
  UINT32 id;
  VOID *address;
};
constinit Blob mBlobs[kMaxBlobs] = {};
constinit UINTN mBlobCount = 0;

constinit VOID *mHobList = nullptr;

// PCD: the firmware's instance, wrapped so that the settings this machine
// gives are answered here and every other token by the firmware.
constinit PLATFORM_PCD_BOOL mPcdBools[kMaxPcdBools] = {};
// Counts the settings in use. PcdGetBool looks no further than this, so entries added after the
// wrapper is installed would take effect at once.
constinit UINTN mPcdBoolCount = 0;
constinit EFI_PCD_PROTOCOL *mFirmwarePcd = nullptr;
constinit EFI_HANDLE mPcdHandle = nullptr;
constinit EFI_PCD_PROTOCOL mPcd = {};
// Tells RestoreFirmwareProtocols to uninstall the protocol, as there is no firmware instance to
// put back.
constinit bool mPcdInstalledHere = false;

// The machine's settings win over the firmware's, and the first match wins among duplicates. A
// null Guid matches no setting and goes straight to the firmware; with no firmware instance the
// answer is FALSE.
BOOLEAN EFIAPI PcdGetBool(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  for (UINTN i = 0; i < mPcdBoolCount; i++) {
    if (Guid && CompareGuid(Guid, &mPcdBools[i].TokenSpace) && TokenNumber == mPcdBools[i].Token) {
      return mPcdBools[i].Value;
    }
  }
  return mFirmwarePcd ? mFirmwarePcd->GetBool(Guid, TokenNumber) : FALSE;
}

// TCG2: the firmware's instance, with HashLogExtendEvent refused when the
// machine says so.
constinit EFI_TCG2_PROTOCOL *mFirmwareTcg2 = nullptr;
constinit EFI_HANDLE mTcg2Handle = nullptr;
constinit EFI_TCG2_PROTOCOL mTcg2 = {};
constinit EFI_STATUS mTcg2FailStatus = EFI_SUCCESS;

// Answers with the stored status and touches nothing else, so no event is hashed or logged.
EFI_STATUS EFIAPI Tcg2Refuse(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data,
                             UINT64 Length, EFI_TCG2_EVENT *Event) {
  return mTcg2FailStatus;
}

// One published serial adapter. The protocol's Mode and DeviceTypeGuid point into this same
// record, so it must stay where it was allocated for as long as the protocol is installed.
struct Adapter {
  EFI_SERIAL_IO_PROTOCOL protocol;  // first: This points here
  SERIAL_IO_MODE mode;
  EFI_GUID device_type;
  UINT8 *text;
  UINTN length;
};
constinit Adapter *mAdapters[kMaxAdapters] = {};
constinit UINTN mAdapterCount = 0;

// Bytes beyond the capacity are dropped without telling the caller: with 65530 bytes held, a write
// of 10 keeps 6 and still returns success with BufferSize unchanged.
EFI_STATUS EFIAPI AdapterWrite(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Adapter *Self = (Adapter *)This;
  UINTN Size = *BufferSize;
  if (Size > kAdapterCapacity - Self->length) Size = kAdapterCapacity - Self->length;
  CopyMem(Self->text + Self->length, Buffer, Size);
  Self->length += Size;
  return EFI_SUCCESS;  // the whole size counts as sent, as a real adapter reports
}
EFI_STATUS EFIAPI AdapterReset(EFI_SERIAL_IO_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AdapterSetAttributes(EFI_SERIAL_IO_PROTOCOL *, UINT64, UINT32, UINT32,
                                       EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AdapterSetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AdapterGetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AdapterRead(EFI_SERIAL_IO_PROTOCOL *, UINTN *BufferSize, VOID *) {
  *BufferSize = 0;
  return EFI_UNSUPPORTED;
}

// Returns null for an unknown id, which makes LayHob reject the fixup. Among duplicate ids the
// first blob wins.
VOID *BlobAddress(UINT32 Id) {
  for (UINTN i = 0; i < mBlobCount; i++) {
    if (mBlobs[i].id == Id) return mBlobs[i].address;
  }
  return nullptr;
}

// The memory is boot services data, so what is laid here belongs to the time before
// ExitBootServices. LayAdapter relies on the zeroing for the text length and the mode.
VOID *Pool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  ZeroMem(Buffer, Size);
  return Buffer;
}

VOID *FirmwareHobList() {
  for (UINTN i = 0; i < gST->NumberOfTableEntries; i++) {
    if (CompareGuid(&gST->ConfigurationTable[i].VendorGuid, &gHarnessHobListGuid)) {
      return gST->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// Bytes of the firmware's HOB list before its end HOB; 0 when the list is
// not well formed.
UINTN HobListBody(CONST UINT8 *List) {
  CONST UINT8 *p = List;
  // The bound ends the walk on a list without an end HOB, and the length check below keeps a zero
  // length from holding it on one HOB forever.
  for (UINTN Guard = 0; Guard < 100000; Guard++) {
    CONST EFI_HOB_GENERIC_HEADER *Hob = (CONST EFI_HOB_GENERIC_HEADER *)p;
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return (UINTN)(p - List);
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return 0;
    p += Hob->HobLength;
  }
  return 0;
}

// One entry of the file. data points into the file buffer and is not a copy, and size excludes the
// entry header and the padding.
struct Entry {
  UINT32 kind;
  CONST UINT8 *data;
  UINT32 size;
};

// Walks the entries; false on a malformed file.
template <class Visit>
bool ForEachEntry(CONST UINT8 *File, UINTN Size, Visit &&visit) {
  // Hands each entry to visit in file order and stops at the first one it refuses. A false result
  // therefore means either a malformed file or an entry that could not be handled.
  if (Size < sizeof(PLATFORM_FILE_HEADER)) return false;
  CONST PLATFORM_FILE_HEADER *Header = (CONST PLATFORM_FILE_HEADER *)File;
  if (CompareMem(Header->Magic, PLATFORM_FILE_MAGIC, 8) != 0 ||
      Header->Version != PLATFORM_FILE_VERSION) {
    return false;
  }
  UINTN Offset = sizeof(PLATFORM_FILE_HEADER);
  for (UINT32 i = 0; i < Header->EntryCount; i++) {
    if (Size - Offset < sizeof(PLATFORM_ENTRY_HEADER)) return false;
    CONST PLATFORM_ENTRY_HEADER *EntryHeader = (CONST PLATFORM_ENTRY_HEADER *)(File + Offset);
    Offset += sizeof(PLATFORM_ENTRY_HEADER);
    // Comparing with the remaining bytes, not with a sum, keeps a huge Size from overflowing past
    // the check.
    if (EntryHeader->Size > Size - Offset) return false;
    if (!visit(Entry{EntryHeader->Kind, File + Offset, EntryHeader->Size})) return false;
    // Entries are padded to 8 bytes: a Size of 13 advances by 16. The last entry may lack its
    // padding, so Offset is held at Size; otherwise Size - Offset would wrap on the next round.
    Offset += (EntryHeader->Size + 7) & ~7u;
    if (Offset > Size) Offset = Size;
  }
  return true;
}

// The payload starts with the id in 4 bytes, then 4 bytes that are not read, then the contents. A
// 24-byte entry makes a 16-byte blob.
bool LayBlob(const Entry &E) {
  if (E.size < 8 || mBlobCount == kMaxBlobs) return false;
  UINT32 Id;
  CopyMem(&Id, E.data, 4);
  VOID *Copy = Pool(E.size - 8);
  if (!Copy) return false;
  CopyMem(Copy, E.data + 8, E.size - 8);
  mBlobs[mBlobCount++] = {Id, Copy};
  Report("blob %u %u bytes at 0x%p", Id, E.size - 8, Copy);
  return true;
}

// The HOB's bytes, fixed up, appended at *Cursor.
bool LayHob(const Entry &E, UINT8 **Cursor, UINT8 *Limit) {
  if (E.size < sizeof(PLATFORM_HOB)) return false;
  PLATFORM_HOB Header;
  CopyMem(&Header, E.data, sizeof(Header));
  UINTN FixupBytes = (UINTN)Header.FixupCount * sizeof(PLATFORM_HOB_FIXUP);
  // Checked before Length is computed, since the subtraction would wrap if the fixups were larger
  // than the entry.
  if (FixupBytes > E.size - sizeof(PLATFORM_HOB)) return false;
  CONST UINT8 *Bytes = E.data + sizeof(PLATFORM_HOB) + FixupBytes;
  UINTN Length = E.size - sizeof(PLATFORM_HOB) - FixupBytes;
  // The HOB must state exactly the length the entry carries. A mismatch would send anyone walking
  // the finished list to the wrong next header, and a length that is not a multiple of 8 would
  // misalign the HOBs after it.
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > (UINTN)(Limit - *Cursor) ||
      ((CONST EFI_HOB_GENERIC_HEADER *)Bytes)->HobLength != Length || (Length & 7)) {
    return false;
  }
  CopyMem(*Cursor, Bytes, Length);
  // Each fixup replaces 8 bytes of the copied HOB with the address at which its blob was laid,
  // since that address is known only at run time. Length is at least 8 here, so Length - 8 cannot
  // wrap; a 24-byte HOB accepts offsets up to 16.
  for (UINT32 i = 0; i < Header.FixupCount; i++) {
    PLATFORM_HOB_FIXUP Fixup;
    CopyMem(&Fixup, E.data + sizeof(PLATFORM_HOB) + i * sizeof(Fixup), sizeof(Fixup));
    VOID *Target = BlobAddress(Fixup.BlobId);
    if (!Target || Fixup.Offset > Length - 8) return false;
    UINT64 Address = (UINT64)(UINTN)Target;
    CopyMem(*Cursor + Fixup.Offset, &Address, 8);
  }
  *Cursor += Length;
  return true;
}

// The payload is the protocol's GUID followed by the bytes of its interface. They are published as
// they are, without fixups, on a new handle.
bool LayProtocol(const Entry &E) {
  if (E.size < sizeof(EFI_GUID)) return false;
  EFI_GUID Guid;
  CopyMem(&Guid, E.data, sizeof(Guid));
  UINTN Length = E.size - sizeof(Guid);
  // A protocol without data still gets one byte, so it has an address of its own to install.
  VOID *Record = Pool(Length ? Length : 1);
  if (!Record) return false;
  CopyMem(Record, E.data + sizeof(Guid), Length);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Record);
  Report("protocol %08x-%04x-%04x %u bytes: %r", Guid.Data1, Guid.Data2, Guid.Data3, (UINT32)Length,
         Status);
  return !EFI_ERROR(Status);
}

bool LayAdapter(const Entry &E) {
  if (E.size < sizeof(EFI_GUID) || mAdapterCount == kMaxAdapters) return false;
  Adapter *Self = (Adapter *)Pool(sizeof(Adapter));
  UINT8 *Text = (UINT8 *)Pool(kAdapterCapacity);
  if (!Self || !Text) return false;
  CopyMem(&Self->device_type, E.data, sizeof(EFI_GUID));
  Self->text = Text;
  // This revision is what tells a reader that the DeviceTypeGuid field exists.
  Self->protocol.Revision = EFI_SERIAL_IO_PROTOCOL_REVISION1p1;
  Self->protocol.Reset = AdapterReset;
  Self->protocol.SetAttributes = AdapterSetAttributes;
  Self->protocol.SetControl = AdapterSetControl;
  Self->protocol.GetControl = AdapterGetControl;
  Self->protocol.Write = AdapterWrite;
  Self->protocol.Read = AdapterRead;
  Self->protocol.Mode = &Self->mode;
  Self->protocol.DeviceTypeGuid = &Self->device_type;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gHarnessSerialIoProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Self->protocol);
  Report("serial-adapter %u: %r", (UINT32)mAdapterCount, Status);
  if (EFI_ERROR(Status)) return false;
  // Recorded only once installed, so ReportAdapterText covers just the adapters that were
  // published.
  mAdapters[mAdapterCount++] = Self;
  return true;
}

// Finds the handle and interface of the first instance of a protocol.
EFI_STATUS FirstInstance(CONST EFI_GUID *Guid, EFI_HANDLE *Handle, VOID **Interface) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  *Handle = Handles[0];
  gBS->FreePool(Handles);
  return gBS->HandleProtocol(*Handle, Guid, Interface);
}

// Wraps the firmware's PCD protocol, or publishes a small one when there is none. In the second
// case the members other than GetBool stay null, so GetBool is the only one that can be called.
bool WrapPcd() {
  EFI_STATUS Status = FirstInstance(&gHarnessPcdProtocolGuid, &mPcdHandle, (VOID **)&mFirmwarePcd);
  if (EFI_ERROR(Status)) {
    // The firmware has none: this one answers the machine's settings alone.
    mFirmwarePcd = nullptr;
    mPcdHandle = nullptr;
    mPcd.GetBool = PcdGetBool;
    Status = gBS->InstallProtocolInterface(&mPcdHandle, &gHarnessPcdProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &mPcd);
    mPcdInstalledHere = !EFI_ERROR(Status);
    Report("pcd installed: %r", Status);
    return !EFI_ERROR(Status);
  }
  // Copying the whole table first leaves the other functions as the firmware's own. Code that
  // fetched the old interface pointer earlier keeps calling the firmware directly.
  mPcd = *mFirmwarePcd;
  mPcd.GetBool = PcdGetBool;
  Status =
      gBS->ReinstallProtocolInterface(mPcdHandle, &gHarnessPcdProtocolGuid, mFirmwarePcd, &mPcd);
  Report("pcd wrapped: %r", Status);
  return !EFI_ERROR(Status);
}

// Needs a firmware instance, as there is nothing to build the other functions from without one.
// The status is set before the reinstall, so the first call through the new table already sees it.
bool WrapTcg2(EFI_STATUS FailStatus) {
  EFI_STATUS Status =
      FirstInstance(&gHarnessTcg2ProtocolGuid, &mTcg2Handle, (VOID **)&mFirmwareTcg2);
  if (EFI_ERROR(Status)) {
    Report("tcg2-fail: no TCG2 protocol to refuse with: %r", Status);
    return false;
  }
  mTcg2 = *mFirmwareTcg2;
  mTcg2.HashLogExtendEvent = Tcg2Refuse;
  mTcg2FailStatus = FailStatus;
  Status = gBS->ReinstallProtocolInterface(mTcg2Handle, &gHarnessTcg2ProtocolGuid, mFirmwareTcg2,
                                           &mTcg2);
  Report("tcg2 wrapped to answer %r: %r", FailStatus, Status);
  return !EFI_ERROR(Status);
}

}  // namespace

// Reads the file twice, because a HOB may refer to a blob that comes later in the file: the first
// pass lays the blobs, the second everything else. A failure in between returns false and leaves
// what was already laid in place.
bool LayPlatform(CONST UINT8 *File, UINTN Size, PlatformLayout *Layout) {
  // First pass: blobs, and how much room the HOBs need.
  UINTN HobBytes = 0;
  bool Ok = ForEachEntry(File, Size, [&](const Entry &E) {
    if (E.kind == PlatformEntryBlob) return LayBlob(E);
    // Counts the whole entry, including its header and fixups, so the sum is at least what the
    // HOBs themselves will take.
    if (E.kind == PlatformEntryHob) HobBytes += E.size;
    return true;
  });
  if (!Ok) {
    Report("platform file malformed, or a blob could not be laid");
    return false;
  }

  // The HOB list: the firmware's HOBs, then the machine's, then an end HOB;
  // the hand-off table's end pointer names the new end.
  UINT8 *Firmware = (UINT8 *)FirmwareHobList();
  UINTN Body = Firmware ? HobListBody(Firmware) : 0;
  // The first HOB must be the hand-off table, because its end pointer is rewritten in the copy
  // below. A Body of 0 also covers a missing list, so Firmware is not dereferenced when null.
  if (!Body || ((EFI_HOB_GENERIC_HEADER *)Firmware)->HobType != EFI_HOB_TYPE_HANDOFF) {
    Report("the firmware's HOB list is missing or malformed");
    return false;
  }
  UINTN Capacity = Body + HobBytes + sizeof(EFI_HOB_GENERIC_HEADER);
  UINT8 *List = (UINT8 *)Pool(Capacity);
  if (!List) return false;
  CopyMem(List, Firmware, Body);
  UINT8 *Cursor = List + Body;
  // Keeps room for the end HOB, which LayHob therefore cannot overwrite.
  UINT8 *Limit = List + Capacity - sizeof(EFI_HOB_GENERIC_HEADER);
  UINT32 Hobs = 0;

  Ok = ForEachEntry(File, Size, [&](const Entry &E) {
    switch (E.kind) {
      case PlatformEntryBlob:
        return true;
      case PlatformEntryHob:
        Hobs++;
        return LayHob(E, &Cursor, Limit);
      case PlatformEntryProtocol:
        return LayProtocol(E);
      case PlatformEntryCmos:
        if (E.size < 2) return false;
        // Index with bit 7 clear: NMI stays enabled, as the driver reads it.
        IoWrite8(0x70, E.data[0] & 0x7F);
        IoWrite8(0x71, E.data[1]);
        Report("cmos 0x%02x = 0x%02x", E.data[0], E.data[1]);
        return true;
      case PlatformEntryPcdBool:
        if (E.size < sizeof(PLATFORM_PCD_BOOL) || mPcdBoolCount == kMaxPcdBools) return false;
        CopyMem(&mPcdBools[mPcdBoolCount++], E.data, sizeof(PLATFORM_PCD_BOOL));
        return true;
      case PlatformEntrySerialAdapter:
        return LayAdapter(E);
      case PlatformEntryHobListUnlisted:
        Layout->hob_list_unlisted = true;
        return true;
      case PlatformEntryTcg2Fail:
        // Only recorded here; the TCG2 protocol stays as it is until RefuseTcg2 is called.
        if (E.size < 8) return false;
        Layout->tcg2_fail = true;
        CopyMem(&Layout->tcg2_fail_status, E.data, 8);
        return true;
      default:
        Report("platform file: unknown entry kind %u", E.kind);
        return false;
    }
  });
  if (!Ok) {
    Report("platform file: an entry could not be laid");
    return false;
  }
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)Cursor;
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  ((EFI_HOB_HANDOFF_INFO_TABLE *)List)->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(UINTN)End;
  // Installing under a GUID that is already listed replaces the pointer in the configuration
  // table. The firmware's own list is left unmodified in its memory.
  EFI_STATUS Status = gBS->InstallConfigurationTable(&gHarnessHobListGuid, List);
  Report("hob-list %u machine HOBs after %u firmware bytes at 0x%p: %r", Hobs, (UINT32)Body, List,
         Status);
  if (EFI_ERROR(Status)) return false;
  mHobList = List;

  // Comes last, when every PCD setting of the file has been collected.
  return WrapPcd();
}

// True as well when the machine asks for no refusal, so false means only that a requested wrap
// failed.
bool RefuseTcg2(const PlatformLayout &Layout) {
  return !Layout.tcg2_fail || WrapTcg2(Layout.tcg2_fail_status);
}

// Installing a null table removes the entry from the configuration table. The list itself stays in
// memory, and ShowHobList lists it again through mHobList.
void HideHobList(const PlatformLayout &Layout) {
  if (Layout.hob_list_unlisted) gBS->InstallConfigurationTable(&gHarnessHobListGuid, nullptr);
}

void ShowHobList(const PlatformLayout &Layout) {
  if (Layout.hob_list_unlisted) gBS->InstallConfigurationTable(&gHarnessHobListGuid, mHobList);
}

// Each reinstall names the wrapper as the old interface and the firmware's instance as the new
// one, on the handle saved when wrapping.
void RestoreFirmwareProtocols() {
  if (mFirmwarePcd) {
    gBS->ReinstallProtocolInterface(mPcdHandle, &gHarnessPcdProtocolGuid, &mPcd, mFirmwarePcd);
  } else if (mPcdInstalledHere) {
    gBS->UninstallProtocolInterface(mPcdHandle, &gHarnessPcdProtocolGuid, &mPcd);
  }
  if (mFirmwareTcg2) {
    gBS->ReinstallProtocolInterface(mTcg2Handle, &gHarnessTcg2ProtocolGuid, &mTcg2, mFirmwareTcg2);
    mFirmwareTcg2 = nullptr;
  }
}

void ReportAdapterText() {
  for (UINTN i = 0; i < mAdapterCount; i++) {
    CHAR8 Key[32] = "usb-serial-";
    // The prefix is 11 characters long, so the digit lands right behind it and the zeroed rest of
    // Key ends the string. One digit is enough because kMaxAdapters is 8.
    Key[11] = (CHAR8)('0' + i);
    ReportBytes(Key, mAdapters[i]->text, mAdapters[i]->length);
  }
}

}  // namespace harness
