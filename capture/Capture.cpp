/*
 * Reads from a running UEFI platform the HOBs, records, protocols, CMOS bytes and processor state
 * a measurement driver depends on, and renders them as a JSON machine file with binary record
 * files. CapturePlatform fills a Platform through a Capturer, which loads the memory map first and
 * checks record addresses against it before following them. RecordFiles and WriteMachineFile then
 * work from that Platform and must agree on what was captured, since the JSON names the files. The
 * Platform owns the copied buffers, so FreePlatform comes last. Missing items are flagged and said
 * through the callback, not returned as errors.
 */
#include "capture/Capture.h"

#include <Guids.h>
#include <Pi/Hob.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include "capture/MemoryView.h"
#include "kit/BaseMemoryLib.h"
#include "kit/HobLib.h"
#include "kit/IoLib.h"
#include "kit/PrintLib.h"
#include "measurement/PmemInventory.h"
#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "silicon/XslHostDataLib/XslHostDataLib.h"

namespace capture {
namespace {

// The index written to the first port selects the CMOS byte that the next read of the second port
// returns.
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
// Bit 8 of this MSR is set on the bootstrap processor and clear on the application processors.
constexpr UINT32 MSR_IA32_APIC_BASE = 0x1B;
constexpr UINT64 APIC_BASE_BSP = BIT8;

// A HOB list longer than this is taken as damaged.
constexpr UINT64 kMaxHobListBytes = 64ull * 1024 * 1024;
// The most a record is copied of when the platform states a larger size.
constexpr UINT64 kMaxRecordBytes = 16ull * 1024 * 1024;

// This array, the sizes below, kInterconnectFiles and the Platform's interconnect fields are all
// indexed by the same part number, so their order must stay the same.
constexpr const EFI_GUID *kInterconnectGuids[kInterconnectParts] = {
    &gXslHostDataPart1HobGuid, &gXslHostDataPart2HobGuid, &gXslHostDataPart3HobGuid};
constexpr UINTN kInterconnectSizes[kInterconnectParts] = {
    XSL_HOST_DATA_PART1_SIZE, XSL_HOST_DATA_PART2_SIZE, XSL_HOST_DATA_PART3_SIZE};

// The caller's output function with its context. Capturer keeps a reference to this, so it has to
// outlive the Capturer.
struct Reporter {
  CAPTURE_SAY Say;
  VOID *Context;
};

// Formats follow the kit's print library, not printf: %a takes an ASCII string, %r a status, and
// %lu or %lx a 64-bit value, which is why UINTN arguments are cast to UINT64. A line is cut to fit
// the 256 bytes, terminator included.
void Say(const Reporter &R, CONST CHAR8 *Format, ...) {
  CHAR8 Line[256];
  VA_LIST Args;
  VA_START(Args, Format);
  AsciiVSPrint(Line, sizeof(Line), Format, Args);
  VA_END(Args);
  R.Say(R.Context, Line);
}

// These are the JSON literals too, so WriteMachineFile prints them without quotes.
CONST CHAR8 *YesNo(bool Value) { return Value ? "true" : "false"; }

// The HOB list as far as it may be read: [Start, Bound).
struct HobList {
  // Both pointers null stand for no list: Room then gives 0 and lookups find nothing.
  CONST UINT8 *Start = nullptr;
  CONST UINT8 *Bound = nullptr;
};

// A record of the HOB list read as bytes: HOBs of a damaged list need not be
// aligned.
template <class T>
T Load(CONST VOID *At) {
  T Value;
  CopyMem(&Value, At, sizeof(Value));
  return Value;
}

// Bytes that may be read from At on.
UINTN Room(const HobList &List, CONST UINT8 *At) {
  // An address outside the list gives 0 instead of a wrapped difference, so callers can compare
  // the result with the size they need without a range check of their own.
  return At < List.Start || At >= List.Bound ? 0 : (UINTN)(List.Bound - At);
}

// Calls Visit(Hob, Type, Length) for every HOB before the end HOB, until
// it returns false. False when the walk met a HOB shorter than its header
// or running past the bound; *Malformed is then its offset.
template <class Visit>
bool Walk(const HobList &List, Visit &&visit, UINTN *Malformed = nullptr) {
  CONST UINT8 *Hob = List.Start;
  // A header is loaded only when all of it lies within the bound. Running out of room without
  // having met an end HOB leaves the loop and counts as malformed.
  while (Room(List, Hob) >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    EFI_HOB_GENERIC_HEADER Header = Load<EFI_HOB_GENERIC_HEADER>(Hob);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
    // The lower limit also guarantees progress: a HOB of length 0 would otherwise be visited
    // forever.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Header.HobLength > Room(List, Hob)) {
      break;
    }
    // A visitor that stops early makes the result true, so true does not say that the rest of the
    // list is well formed.
    if (!visit(Hob, Header.HobType, (UINTN)Header.HobLength)) return true;
    Hob += Header.HobLength;
  }
  if (Malformed) *Malformed = (UINTN)(Hob - List.Start);
  return false;
}

// The first GUID HOB named Name, as the kit's lookup finds it, or null.
CONST UINT8 *FirstGuidHob(const HobList &List, CONST EFI_GUID *Name, UINTN *Length) {
  // Length is written only when a HOB is found; callers test the returned pointer before they use
  // it.
  CONST UINT8 *Found = nullptr;
  Walk(List, [&](CONST UINT8 *Hob, UINT16 Type, UINTN HobLength) {
    // A GUID HOB too short to hold its name is passed over, since the bytes compared would belong
    // to the next HOB.
    if (Type != EFI_HOB_TYPE_GUID_EXTENSION || HobLength < sizeof(EFI_HOB_GUID_TYPE)) return true;
    EFI_GUID HobName = Load<EFI_GUID>(Hob + OFFSET_OF(EFI_HOB_GUID_TYPE, Name));
    if (CompareGuid(Name, &HobName)) {
      Found = Hob;
      *Length = HobLength;
      return false;
    }
    return true;
  });
  return Found;
}

// Finds the list and how far it may be read: to the end HOB the hand-off
// table names, when that is in mapped memory, else as far as the mapped
// memory it begins in goes (the walk then stops at the list's own end HOB).
HobList LocateHobList(const MemoryView &Memory, VOID *First, const Reporter &R) {
  UINT64 Start = (UINT64)(UINTN)First;
  // Nothing at the address is loaded before the memory map shows that at least one HOB header
  // there is readable.
  if (!RangeReadable(Memory, Start, sizeof(EFI_HOB_GENERIC_HEADER))) {
    Say(R, "HOB list: at 0x%lx, which is not memory the firmware maps as readable; not read",
        Start);
    return {};
  }
  UINT64 Mapped = ReadableEnd(Memory, Start, kMaxHobListBytes);
  HobList List{(CONST UINT8 *)First, (CONST UINT8 *)(UINTN)Mapped};
  // Stays zeroed when the mapped memory is too short for a whole table; a zero type is not the
  // hand-off type, so that case takes the else branch.
  EFI_HOB_HANDOFF_INFO_TABLE Handoff = {};
  if (Room(List, List.Start) >= sizeof(Handoff)) {
    Handoff = Load<EFI_HOB_HANDOFF_INFO_TABLE>(First);
  }
  if (Handoff.Header.HobType == EFI_HOB_TYPE_HANDOFF &&
      Handoff.Header.HobLength >= sizeof(Handoff)) {
    UINT64 End = Handoff.EfiEndOfHobList;
    // The order matters: End must be known to be below Mapped before the subtraction, which would
    // wrap otherwise, and a whole header must fit before it is loaded to see whether it is an end
    // HOB.
    if (End >= Start + sizeof(Handoff) && End < Mapped &&
        Mapped - End >= sizeof(EFI_HOB_GENERIC_HEADER) &&
        Load<EFI_HOB_GENERIC_HEADER>((CONST VOID *)(UINTN)End).HobType ==
            EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // The bound takes in the end HOB itself, so that Walk can read its header and finish with
      // true. With End at 0x2000 and a header of 8 bytes, Bound is 0x2008.
      List.Bound = (CONST UINT8 *)(UINTN)(End + sizeof(EFI_HOB_GENERIC_HEADER));
      return List;
    }
    // Firmware that moves the list to memory of its own need not update
    // the table, so this is common and only said.
    Say(R,
        "HOB list: the hand-off table's end of list, 0x%lx, is no end HOB of this list; the list "
        "is read up to its own end HOB, within mapped memory",
        End);
  } else {
    Say(R,
        "HOB list: it does not begin with a hand-off table; it is read up to its own end HOB, "
        "within mapped memory");
  }
  return List;
}

// The size the platform states for a record at Address: the rest of the
// HOB that holds it, or the length of a memory allocation HOB that begins
// there; 0 when it states none.
UINT64 StatedSize(const HobList &List, UINT64 Address, CONST CHAR8 **How) {
  // The first HOB in list order that satisfies either test decides. How is left alone when nothing
  // is found, so the caller sets its own default first.
  UINT64 Stated = 0;
  Walk(List, [&](CONST UINT8 *Hob, UINT16 Type, UINTN Length) {
    UINT64 HobStart = (UINT64)(UINTN)Hob;
    // An address inside a HOB, for example 0x1018 in a HOB at 0x1000 of length 0x60, gives 0x1060
    // - 0x1018 = 0x48 bytes.
    if (Address >= HobStart && Address < HobStart + Length) {
      Stated = HobStart + Length - Address;
      *How = "the rest of the HOB that holds it";
      return false;
    }
    if (Type == EFI_HOB_TYPE_MEMORY_ALLOCATION && Length >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      EFI_HOB_MEMORY_ALLOCATION Allocation = Load<EFI_HOB_MEMORY_ALLOCATION>(Hob);
      // Only an allocation that begins exactly at the address counts. One of length 0 states
      // nothing, and the search goes on.
      if (Allocation.AllocDescriptor.MemoryBaseAddress == Address &&
          Allocation.AllocDescriptor.MemoryLength != 0) {
        Stated = Allocation.AllocDescriptor.MemoryLength;
        *How = "the memory allocation HOB that begins there";
        return false;
      }
    }
    return true;
  });
  return Stated;
}

// Holds the state of one capture: the memory view and the HOB list bounds that the reading steps
// share, and the Platform they fill.
class Capturer {
 public:
  Capturer(EFI_SYSTEM_TABLE *SystemTable, Platform *Out, const Reporter &R)
      : St(SystemTable), Bs(SystemTable->BootServices), P(*Out), R(R) {}

  // The order is fixed at both ends: the memory view is needed by ReadHobs and ReadProtocols to
  // judge addresses, and SayMissing sums up the flags the other steps set.
  EFI_STATUS Run() {
    Say(R, "FerncliffCapture: what the FerncliffMeasurement driver would read on this platform");
    EFI_STATUS Status = LoadMemoryView(Bs, &Memory);
    P.MemoryMapKnown = !EFI_ERROR(Status);
    if (!P.MemoryMapKnown) {
      Say(R,
          "memory map: GetMemoryMap failed (%r); no address is followed, so every record "
          "reached through one is written as missing",
          Status);
    }
    ReadHobs();
    ReadProtocols();
    ReadHardware();
    SayMissing();
    FreeMemoryView(Bs, &Memory);
    // A failed allocation does not stop the capture: the remaining steps still run, and what they
    // copied stays in the Platform, to be released by FreePlatform in this case as well.
    return OutOfResources ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }

 private:
  // Returns a pool buffer that the caller stores in the Platform, which owns it from then on. A
  // null Source asks for zeroed bytes. Failure returns null and sets OutOfResources, which Run
  // turns into its result.
  UINT8 *Copy(CONST VOID *Source, UINTN Size) {
    UINT8 *Buffer = nullptr;
    if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, (VOID **)&Buffer))) {
      OutOfResources = true;
      Say(R, "out of memory for a copy of %lu bytes", (UINT64)Size);
      return nullptr;
    }
    if (Source) {
      CopyMem(Buffer, Source, Size);
    } else {
      ZeroMem(Buffer, Size);
    }
    return Buffer;
  }

  void ReadHobs() {
    VOID *First = St->NumberOfTableEntries ? FindHobList(St) : nullptr;
    if (!First) {
      Say(R, "HOB list: the configuration table lists none; no HOB is read (missing: every HOB)");
      return;
    }
    if (!P.MemoryMapKnown) {
      Say(R, "HOB list: at 0x%lx; not read without a memory map (missing: every HOB)",
          (UINT64)(UINTN)First);
      return;
    }
    // The member List is set here, before the HOB readers below, which all search through it.
    List = LocateHobList(Memory, First, R);
    if (!List.Start) return;
    P.HobList = true;
    UINTN Malformed = 0;
    // This walk visits the whole list to count its HOBs, the end HOB not included, and to find out
    // whether it is well formed.
    bool WellFormed = Walk(
        List,
        [this](CONST UINT8 *, UINT16, UINTN) {
          P.HobCount++;
          return true;
        },
        &Malformed);
    Say(R, "HOB list: at 0x%lx, %lu HOBs", (UINT64)(UINTN)List.Start, (UINT64)P.HobCount);
    // A malformed list is still used: the lookups below walk it again and see the HOBs in front of
    // the damage.
    if (!WellFormed) {
      Say(R,
          "HOB list: malformed at offset %lu (a length below the header, or past the end); "
          "HOBs after it are not seen",
          (UINT64)Malformed);
    }
    ReadSysHost();
    ReadMemoryMap();
    ReadLevelHob();
    ReadInterconnect();
    ReadRas();
  }

  // A record the driver reads Needed bytes of, at the address a HOB gave.
  void ReadRecord(CONST CHAR8 *Name, UINT64 Address, UINTN Needed, Record *Out) {
    // Kept even when the record cannot be read, because WriteMachineFile puts the address of an
    // unreadable record into the description.
    Out->Address = Address;
    if (Address == 0) {
      Out->State = RecordAddressZero;
      Say(R, "%a: the HOB holds address 0 (missing: %a)", Name, Name);
      return;
    }
    CONST CHAR8 *How = "as many bytes as the driver reads";
    // Size starts as what the driver reads, and only a larger stated size that is wholly readable
    // replaces it. With Needed 100, a stated 300 gives 300 bytes, or 100 if not all 300 are
    // mapped; a stated 40 or 0 gives 100.
    UINT64 Stated = StatedSize(List, Address, &How);
    UINT64 Size = Needed;
    if (Stated > Needed) {
      // The cap applies before the readability test, so a stated 20 MiB is tested and copied as 16
      // MiB.
      Size = Stated < kMaxRecordBytes ? Stated : kMaxRecordBytes;
      if (!RangeReadable(Memory, Address, Size)) {
        Say(R,
            "%a: the platform states %lu bytes (%a), not all of it mapped memory; the %lu "
            "bytes the driver reads are taken",
            Name, Stated, How, (UINT64)Needed);
        Size = Needed;
        How = "as many bytes as the driver reads";
      }
    } else if (Stated != 0) {
      Say(R, "%a: the platform states only %lu bytes (%a); the driver reads %lu", Name, Stated, How,
          (UINT64)Needed);
      How = "as many bytes as the driver reads";
    }
    // This tests the size finally chosen, including the fallback to Needed, and is what permits
    // the copy below.
    if (!RangeReadable(Memory, Address, Size)) {
      Out->State = RecordUnreadable;
      Say(R,
          "%a: at 0x%lx, which is not memory the firmware maps as readable; not read, written "
          "as unreadable, a zero address (missing: %a; the driver would read %lu bytes there)",
          Name, Address, Name, (UINT64)Needed);
      return;
    }
    Out->Bytes = Copy((CONST VOID *)(UINTN)Address, (UINTN)Size);
    // Without a copy the state is not set to captured, so no file is listed or named for this
    // record.
    if (!Out->Bytes) return;
    Out->Size = (UINTN)Size;
    Out->State = RecordCaptured;
    Say(R, "%a: at 0x%lx, %lu bytes (%a)", Name, Address, Size, How);
  }

  // Where the 64-bit word at Offset of the first HOB named Guid stands.
  enum class Word { kNoHob, kPastTheList, kRead };
  // DataSize is set whenever the HOB exists, also for kPastTheList; Value is set only for kRead.
  Word WordInHob(CONST EFI_GUID *Guid, UINTN Offset, UINT64 *Value, UINTN *DataSize) {
    UINTN Length = 0;
    CONST UINT8 *Hob = FirstGuidHob(List, Guid, &Length);
    if (!Hob) return Word::kNoHob;
    *DataSize = Length - sizeof(EFI_HOB_GUID_TYPE);
    // As the driver reads it: from the HOB's data, or past it within the list.
    CONST UINT8 *At = Hob + sizeof(EFI_HOB_GUID_TYPE) + Offset;
    // The limit is the end of the list, not of the HOB, so a word past the HOB's own data still
    // counts as read.
    if (Room(List, At) < sizeof(UINT64)) return Word::kPastTheList;
    *Value = Load<UINT64>(At);
    return Word::kRead;
  }

  void ReadSysHost() {
    UINT64 Address = 0;
    UINTN DataSize = 0;
    Word Found = WordInHob(&gStaticPointerTableHobGuid,
                           STATIC_POINTER_SLOT_SYSHOST * sizeof(UINT64), &Address, &DataSize);
    if (Found == Word::kNoHob) {
      Say(R,
          "static pointer table HOB: missing (the driver asserts, and its entry point fails "
          "with Load Error)");
      return;
    }
    P.StaticPointerTableHob = true;
    // Whole 64-bit slots in the HOB's data. A HOB of 88 bytes has a 24-byte header, so 64 bytes of
    // data and 8 slots, just enough to include slot 7.
    UINT64 Slots = DataSize / sizeof(UINT64);
    if (Found == Word::kPastTheList) {
      P.SysHost.State = RecordUnreadable;
      Say(R,
          "static pointer table HOB: %lu slots, and slot 7 lies past the end of the HOB list; "
          "not read (missing: SysHost)",
          Slots);
      return;
    }
    Say(R, "static pointer table HOB: %lu slots; slot 7 (SysHost) holds 0x%lx", Slots, Address);
    // With 5 slots, for example, slot 7 starts at offset 56 while the data ends at 40. The value
    // was taken all the same; this only says so.
    if (Slots <= STATIC_POINTER_SLOT_SYSHOST) {
      Say(R,
          "static pointer table HOB: slot 7 is past the HOB's data; it is read from the bytes "
          "that follow, as the driver reads it");
    }
    ReadRecord("SysHost", Address, SYSHOST_MIN_SIZE, &P.SysHost);
  }

  void ReadMemoryMap() {
    UINT64 Address = 0;
    UINTN DataSize = 0;
    // The address is the first word of the HOB's data, hence offset 0.
    Word Found = WordInHob(&gSystemMemoryMapHobGuid, 0, &Address, &DataSize);
    if (Found == Word::kNoHob) {
      Say(R,
          "memory-map HOB: missing (the driver asserts, and its entry point fails with Load "
          "Error)");
      return;
    }
    P.MemoryMapHob = true;
    // No address was obtained here, so none is stored with the state, and the description will not
    // mention this record.
    if (Found == Word::kPastTheList) {
      P.MemoryMap.State = RecordUnreadable;
      Say(R,
          "memory-map HOB: its address lies past the end of the HOB list; not read (missing: "
          "system memory map)");
      return;
    }
    Say(R, "memory-map HOB: holds 0x%lx", Address);
    ReadRecord("system memory map", Address, SYSTEM_MEMORY_MAP_SIZE, &P.MemoryMap);
  }

  void ReadLevelHob() {
    UINTN Length = 0;
    CONST UINT8 *Hob = FirstGuidHob(List, &gEfiGenericVariableGuid, &Length);
    if (!Hob) {
      Say(R, "debug level HOB: none (CMOS 0x7A-0x7D give the level mask)");
      return;
    }
    CONST UINT8 *Data = Hob + sizeof(EFI_HOB_GUID_TYPE);
    // As in WordInHob, the end of the list is the limit, not the length this HOB states. When the
    // mask does not fit, LevelHob stays false and the machine file gets null.
    if (Room(List, Data) < sizeof(UINT32)) {
      Say(R,
          "debug level HOB: its data lies past the end of the HOB list; not read, written as "
          "no level HOB");
      return;
    }
    P.LevelHob = true;
    // Copied as bytes, since the HOB may not be aligned for a 32-bit load.
    CopyMem(&P.LevelMask, Data, sizeof(P.LevelMask));
    Say(R, "debug level HOB: mask 0x%08x", P.LevelMask);
  }

  void ReadInterconnect() {
    // Each part stands alone: a missing one is reported and the loop goes on to the next.
    for (UINTN Part = 0; Part < kInterconnectParts; Part++) {
      UINTN Length = 0;
      CONST UINT8 *Hob = FirstGuidHob(List, kInterconnectGuids[Part], &Length);
      if (!Hob) {
        Say(R, "interconnect HOB part %lu: missing (the driver asserts)", (UINT64)Part + 1);
        continue;
      }
      // Set before the copy is tried, so a part whose buffer cannot be allocated is still written
      // as present, though without a file.
      P.InterconnectHob[Part] = true;
      CONST UINT8 *Data = Hob + sizeof(EFI_HOB_GUID_TYPE);
      UINTN Size = kInterconnectSizes[Part];
      UINTN HobData = Length - sizeof(EFI_HOB_GUID_TYPE);
      // The copy goes past the HOB's data when the list does, but not past the list. With Size
      // 100, 60 bytes of HOB data and 80 left in the list, 80 bytes are copied.
      UINTN Readable = Room(List, Data) < Size ? Room(List, Data) : Size;
      // The buffer has its full size and starts as zeros, so whatever the list cannot supply stays
      // zero and the file length is the same for every platform.
      UINT8 *Bytes = Copy(nullptr, Size);
      if (!Bytes) continue;
      CopyMem(Bytes, Data, Readable);
      P.InterconnectData[Part] = Bytes;
      Say(R, "interconnect HOB part %lu: %lu data bytes; the driver copies %lu", (UINT64)Part + 1,
          (UINT64)HobData, (UINT64)Size);
      if (HobData < Size && Readable == Size) {
        Say(R,
            "interconnect HOB part %lu: the rest is taken from the bytes that follow the HOB, "
            "as the driver copies it",
            (UINT64)Part + 1);
      } else if (Readable < Size) {
        Say(R,
            "interconnect HOB part %lu: the HOB list ends %lu bytes into it; the rest is written "
            "as zeros",
            (UINT64)Part + 1, (UINT64)Readable);
      }
    }
  }

  void ReadRas() {
    UINTN Length = 0;
    // Only the presence of these two HOBs is recorded; Length is there because FirstGuidHob needs
    // somewhere to put it.
    P.RasPolicyHob = FirstGuidHob(List, &gRasRcPolicyHobGuid, &Length) != nullptr;
    P.RasConfigHob = FirstGuidHob(List, &gRasRcConfigHobGuid, &Length) != nullptr;
    Say(R, "RAS RC policy HOB: %a; RAS RC config HOB: %a",
        P.RasPolicyHob ? "present" : "missing (the driver asserts)",
        P.RasConfigHob ? "present" : "missing (the driver asserts)");
  }

  void ReadProtocols() {
    // Taken as bytes rather than as a structure, so that the offsets added below count bytes.
    UINT8 *Info = Find<UINT8>(&gSystemInfoProtocolGuid, "system info protocol",
                              "missing (the driver asserts and measures no channel)");
    if (Info) {
      UINT64 At =
          (UINT64)(UINTN)Info + SYSTEM_INFO_CPU_CSR_ACCESS_VAR + CPU_CSR_ACCESS_VAR_DDR_MAX_CH;
      // Without a memory map the byte is not read, and the protocol is written as missing even
      // though it was located.
      if (P.MemoryMapKnown && RangeReadable(Memory, At, 1)) {
        P.SystemInfo = true;
        // The value is kept as read, without clamping. A 12 is reported as visiting 8 channels,
        // but 12 is what goes into the machine file.
        P.DdrMaxCh = *(CONST UINT8 *)(UINTN)At;
        Say(R, "system info protocol: DdrMaxCh %u%a", P.DdrMaxCh,
            P.DdrMaxCh == 0                 ? " (the driver asserts and visits no channel)"
            : P.DdrMaxCh > MAX_DDR_CHANNELS ? " (the driver asserts and visits 8 channels)"
                                            : "");
      } else {
        Say(R,
            "system info protocol: its record at 0x%lx is not memory the firmware maps as "
            "readable; not "
            "read, written as missing",
            (UINT64)(UINTN)Info);
      }
    }

    // Only presence counts here; the interface itself is not called.
    P.CsrAccess = Find<VOID>(&gCsrAccessProtocolGuid, "CSR access protocol",
                             "missing (the driver asserts)") != nullptr;
    if (P.CsrAccess) Say(R, "CSR access protocol: present");

    EFI_SMM_BASE2_PROTOCOL *SmmBase2 =
        Find<EFI_SMM_BASE2_PROTOCOL>(&gEfiSmmBase2ProtocolGuid, "SMM Base2 protocol", "none");
    if (SmmBase2) {
      P.SmmBase2 = true;
      BOOLEAN InSmram = FALSE;
      EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
      // A call that fails counts as not in SMM, and likewise below as no system table given.
      P.InSmm = !EFI_ERROR(SmmBase2->InSmm(SmmBase2, &InSmram)) && InSmram;
      P.Smst = !EFI_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &Smst)) && Smst;
      Say(R, "SMM Base2 protocol: in SMM %a, SMM system table %a", P.InSmm ? "yes" : "no",
          P.Smst ? "given" : "not given");
    }

    ReadTcg2();
    ReadTcg12();
  }

  // The first instance of a protocol; null, and said as Missing, when there
  // is none.
  template <class T>
  T *Find(CONST EFI_GUID *Guid, CONST CHAR8 *Name, CONST CHAR8 *Missing) {
    T *Interface = nullptr;
    // A success status with a null interface is treated like a protocol that was not found, so
    // callers need to test for null only.
    if (EFI_ERROR(Bs->LocateProtocol(Guid, nullptr, (VOID **)&Interface)) || !Interface) {
      Say(R, "%a: %a", Name, Missing);
      return nullptr;
    }
    return Interface;
  }

  void ReadTcg2() {
    EFI_TCG2_PROTOCOL *Tcg2 =
        Find<EFI_TCG2_PROTOCOL>(&gEfiTcg2ProtocolGuid, "TCG2 protocol", "none");
    if (!Tcg2) return;
    P.Tcg2.Protocol = true;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY Capability;
    ZeroMem(&Capability, sizeof(Capability));
    // The protocol takes the size of the caller's structure from this field and writes back the
    // size it filled in, which is examined below.
    Capability.Size = sizeof(Capability);
    EFI_STATUS Status = Tcg2->GetCapability(Tcg2, &Capability);
    if (EFI_ERROR(Status)) {
      Say(R, "TCG2 protocol: GetCapability failed (%r); the default banks are written", Status);
      // With the TPM taken as present, no failure status is written; with Capability left false,
      // the bank list is omitted.
      P.Tcg2.TpmPresent = true;
      return;
    }
    P.Tcg2.Capability = true;
    P.Tcg2.TpmPresent = Capability.TPMPresentFlag != 0;
    // A smaller size means an older structure without the ActivePcrBanks field, so the banks are
    // asked for by a separate call and, if that fails, taken from the supported ones.
    if (Capability.Size >= sizeof(Capability)) {
      P.Tcg2.ActiveBanks = Capability.ActivePcrBanks;
    } else if (EFI_ERROR(Tcg2->GetActivePcrBanks(Tcg2, &P.Tcg2.ActiveBanks))) {
      // A protocol of structure version 1.0 names only the banks it supports.
      P.Tcg2.ActiveBanks = Capability.HashAlgorithmBitmap;
    }
    Say(R, "TCG2 protocol: TPM %a, active PCR banks%a%a%a%a%a",
        P.Tcg2.TpmPresent ? "present" : "not present (every measurement is written to fail)",
        P.Tcg2.ActiveBanks & EFI_TCG2_BOOT_HASH_ALG_SHA1 ? " sha1" : "",
        P.Tcg2.ActiveBanks & EFI_TCG2_BOOT_HASH_ALG_SHA256 ? " sha256" : "",
        P.Tcg2.ActiveBanks & EFI_TCG2_BOOT_HASH_ALG_SHA384 ? " sha384" : "",
        P.Tcg2.ActiveBanks & EFI_TCG2_BOOT_HASH_ALG_SHA512 ? " sha512" : "",
        P.Tcg2.ActiveBanks & EFI_TCG2_BOOT_HASH_ALG_SM3_256 ? " sm3_256 (not in the machine file)"
                                                            : "");
  }

  void ReadTcg12() {
    EFI_TCG_PROTOCOL *Tcg =
        Find<EFI_TCG_PROTOCOL>(&gEfiTcgProtocolGuid, "TCG 1.2 protocol", "none");
    if (!Tcg) return;
    P.Tcg12.Protocol = true;
    TCG_EFI_BOOT_SERVICE_CAPABILITY Capability;
    ZeroMem(&Capability, sizeof(Capability));
    Capability.Size = sizeof(Capability);
    UINT32 Features = 0;
    EFI_PHYSICAL_ADDRESS Log = 0, Last = 0;
    // The call demands all of these outputs; only the capability is used afterwards.
    EFI_STATUS Status = Tcg->StatusCheck(Tcg, &Capability, &Features, &Log, &Last);
    if (EFI_ERROR(Status)) {
      Say(R, "TCG 1.2 protocol: StatusCheck failed (%r); written as a working TPM", Status);
      P.Tcg12.TpmPresent = true;
      return;
    }
    P.Tcg12.Capability = true;
    // A deactivated TPM is handled like an absent one: WriteMachineFile gives the protocol a
    // failure status.
    P.Tcg12.TpmPresent = Capability.TPMPresentFlag && !Capability.TPMDeactivatedFlag;
    Say(R, "TCG 1.2 protocol: TPM %a",
        P.Tcg12.TpmPresent ? "present"
                           : "absent or deactivated (every measurement is written to fail)");
  }

  void ReadHardware() {
    // The index write must come directly before its data read. Cmos[i] belongs to kCmosIndexes[i],
    // a pairing WriteMachineFile relies on.
    for (UINTN i = 0; i < kCmosCount; i++) {
      // The index goes out with bit 7 clear, as the driver writes it.
      IoWrite8(CMOS_INDEX_PORT, kCmosIndexes[i]);
      P.Cmos[i] = IoRead8(CMOS_DATA_PORT);
    }
    static constexpr UINT32 kBauds[] = {115200, 57600, 19200, 9600};
    // Bits 1 and 2 of the first byte select the baud rate: 0x04 gives (0x04 >> 1) & 3 = 2, which
    // is 19200. The fixed labels in this line depend on the order of kCmosIndexes.
    Say(R, "CMOS: 0x6F = 0x%02x (%u baud); 0x7A-0x7D = 0x%02x 0x%02x 0x%02x 0x%02x", P.Cmos[0],
        kBauds[(P.Cmos[0] >> 1) & 3], P.Cmos[1], P.Cmos[2], P.Cmos[3], P.Cmos[4]);
    P.BootProcessor = (AsmReadMsr64(MSR_IA32_APIC_BASE) & APIC_BASE_BSP) != 0;
    P.Console = St->ConsoleOutHandle != nullptr;
    Say(R, "processor: %a; console: %a",
        P.BootProcessor ? "the boot processor" : "an application processor",
        P.Console ? "present" : "none");
  }

  // One line that lists what the driver will not find.
  void SayMissing() {
    CHAR8 Line[200];
    UINTN Length = 0;
    // Appends a name at Length. AsciiSPrint returns the characters written without the terminator,
    // so the next name overwrites that terminator. The longest possible line has 103 characters
    // and fits.
    auto Add = [&](bool Missing, CONST CHAR8 *Name) {
      if (Missing) {
        Length +=
            AsciiSPrint(Line + Length, sizeof(Line) - Length, "%a%a", Length ? ", " : "", Name);
      }
    };
    Line[0] = 0;
    Add(!P.HobList, "the HOB list");
    Add(P.SysHost.State != RecordCaptured, "SysHost");
    Add(P.MemoryMap.State != RecordCaptured, "the system memory map");
    // Without a HOB list these HOBs are missing as a matter of course, so just the list is named,
    // not its interconnect and RAS HOBs.
    Add(P.HobList && !(P.InterconnectHob[0] && P.InterconnectHob[1] && P.InterconnectHob[2]),
        "interconnect HOBs");
    Add(P.HobList && !(P.RasPolicyHob && P.RasConfigHob), "RAS RC HOBs");
    Add(!P.SystemInfo, "system info");
    Add(!P.CsrAccess, "CSR access");
    Add(!P.Tcg2.Protocol && !P.Tcg12.Protocol, "a TPM protocol");
    Say(R, "missing: %a", Length ? Line : "nothing the driver needs");
  }

  EFI_SYSTEM_TABLE *St;
  EFI_BOOT_SERVICES *Bs;
  Platform &P;
  // A reference to the caller's Reporter, not a copy.
  const Reporter &R;
  MemoryView Memory;
  HobList List;
  // Once set it stays set, so Run reports a failed allocation whichever step met it.
  bool OutOfResources = false;
};

// Both states are written to the machine file as an address of zero, because no usable record
// stands behind the HOB's address.
bool AddressLost(const Record &R) {
  return R.State == RecordAddressZero || R.State == RecordUnreadable;
}

}  // namespace

// Out is reset before anything else, so an earlier capture in it has to be released first or its
// buffers are lost. Release it with FreePlatform whatever status is returned.
EFI_STATUS CapturePlatform(EFI_SYSTEM_TABLE *SystemTable, Platform *Out, CAPTURE_SAY Say,
                           VOID *Context) {
  *Out = Platform{};
  Reporter R{Say, Context};
  Capturer Reader(SystemTable, Out, R);
  return Reader.Run();
}

// Needs the boot services the buffers were allocated from. The reset at the end drops the freed
// pointers, so a second call finds nothing to free.
void FreePlatform(EFI_BOOT_SERVICES *BootServices, Platform *Capture) {
  if (Capture->SysHost.Bytes) BootServices->FreePool(Capture->SysHost.Bytes);
  if (Capture->MemoryMap.Bytes) BootServices->FreePool(Capture->MemoryMap.Bytes);
  for (UINT8 *Part : Capture->InterconnectData) {
    if (Part) BootServices->FreePool(Part);
  }
  *Capture = Platform{};
}

// The entries point into the capture's buffers and are not copies, so the files must be written
// before FreePlatform. Only the first Count entries are filled.
UINTN RecordFiles(const Platform &Capture, OutputFile (&Files)[kMaxOutputFiles]) {
  UINTN Count = 0;
  if (Capture.SysHost.State == RecordCaptured) {
    Files[Count++] = {kSysHostFile, Capture.SysHost.Bytes, Capture.SysHost.Size};
  }
  if (Capture.MemoryMap.State == RecordCaptured) {
    Files[Count++] = {kMemoryMapFile, Capture.MemoryMap.Bytes, Capture.MemoryMap.Size};
  }
  for (UINTN Part = 0; Part < kInterconnectParts; Part++) {
    if (Capture.InterconnectData[Part]) {
      // The size comes from the table, not the Platform, which is correct because ReadInterconnect
      // allocates exactly that many bytes.
      Files[Count++] = {kInterconnectFiles[Part], Capture.InterconnectData[Part],
                        kInterconnectSizes[Part]};
    }
  }
  return Count;
}

// Each top-level entry ends with its own comma and "protocols", which is always written, comes
// last without one. A new optional key must therefore go before it.
void WriteMachineFile(const Platform &C, TextBuffer *J) {
  bool SysHost = C.SysHost.State == RecordCaptured;
  bool MemoryMap = C.MemoryMap.State == RecordCaptured;
  Append(J, "{\n  \"description\": \"captured by FerncliffCapture");
  // The addresses of records left unread, for whoever edits the file.
  CONST CHAR8 *Separator = "; not read, in memory the firmware does not map as readable: ";
  const struct {
    CONST CHAR8 *Name;
    const Record *Lost;
  } Unread[] = {{"SysHost", &C.SysHost}, {"the system memory map", &C.MemoryMap}};
  for (const auto &Each : Unread) {
    // An unreadable record without an address is one whose pointer lay past the end of the HOB
    // list; there is nothing to tell about it.
    if (Each.Lost->State == RecordUnreadable && Each.Lost->Address != 0) {
      Append(J, "%a%a at 0x%lx", Separator, Each.Name, Each.Lost->Address);
      Separator = ", ";
    }
  }
  Append(J, "\",\n");
  // A record that was not captured is built, empty, from "memory"; the
  // HOB keys below say that the driver does not reach it.
  if (!SysHost || !MemoryMap) Append(J, "  \"memory\": {},\n");
  // The same state decides in RecordFiles whether the file exists, so the two tests must change
  // together.
  if (SysHost) Append(J, "  \"syshost\": \"%a\",\n", kSysHostFile);
  if (MemoryMap) Append(J, "  \"memory_map\": \"%a\",\n", kMemoryMapFile);
  if (C.SystemInfo) Append(J, "  \"ddr_max_ch\": %u,\n", C.DdrMaxCh);

  Append(J, "  \"tpm\": {\n    \"tcg2\": {\"present\": %a", YesNo(C.Tcg2.Protocol));
  // Drops the banks the machine file has no name for. Active banks 0x12, SM3 and SHA-256, become
  // 0x02 and give ["sha256"]; with SM3 alone nothing is left and the key is omitted.
  UINT32 Banks =
      C.Tcg2.ActiveBanks & (EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 |
                            EFI_TCG2_BOOT_HASH_ALG_SHA384 | EFI_TCG2_BOOT_HASH_ALG_SHA512);
  if (C.Tcg2.Protocol && C.Tcg2.Capability && Banks) {
    static constexpr struct {
      UINT32 Bit;
      CONST CHAR8 *Name;
    } kBanks[] = {{EFI_TCG2_BOOT_HASH_ALG_SHA1, "sha1"},
                  {EFI_TCG2_BOOT_HASH_ALG_SHA256, "sha256"},
                  {EFI_TCG2_BOOT_HASH_ALG_SHA384, "sha384"},
                  {EFI_TCG2_BOOT_HASH_ALG_SHA512, "sha512"}};
    Append(J, ", \"banks\": [");
    CONST CHAR8 *Separator = "";
    for (const auto &Bank : kBanks) {
      if (Banks & Bank.Bit) {
        Append(J, "%a\"%a\"", Separator, Bank.Name);
        Separator = ", ";
      }
    }
    Append(J, "]");
  }
  // Without a TPM behind it the protocol's measurements fail as a device error.
  if (C.Tcg2.Protocol && !C.Tcg2.TpmPresent)
    Append(J, ", \"fail_status\": \"0x%lx\"", EFI_DEVICE_ERROR);
  Append(J, "},\n    \"tcg12\": {\"present\": %a", YesNo(C.Tcg12.Protocol));
  // The same rule as for TCG2: a protocol without a working TPM is present, but its measurements
  // fail.
  if (C.Tcg12.Protocol && !C.Tcg12.TpmPresent) {
    Append(J, ", \"fail_status\": \"0x%lx\"", EFI_DEVICE_ERROR);
  }
  Append(J, "}\n  },\n");

  if (C.LevelHob) {
    Append(J, "  \"level_hob\": \"0x%08x\",\n", C.LevelMask);
  } else {
    // Written as an explicit null rather than left out, so the file states that there is no level
    // HOB.
    Append(J, "  \"level_hob\": null,\n");
  }
  Append(J, "  \"cmos\": {");
  for (UINTN i = 0; i < kCmosCount; i++) {
    Append(J, "%a\"0x%02X\": \"0x%02x\"", i ? ", " : "", kCmosIndexes[i], C.Cmos[i]);
  }
  Append(J, "},\n  \"boot_processor\": %a,\n  \"console\": %a,\n", YesNo(C.BootProcessor),
         YesNo(C.Console));

  Append(J, "  \"hobs\": {\n    \"hob_list\": %a,\n    \"static_pointer_table\": %a,\n",
         YesNo(C.HobList), YesNo(C.StaticPointerTableHob));
  // True only when the HOB itself was found; a missing HOB is already told by
  // "static_pointer_table" being false.
  Append(J, "    \"syshost_address_zero\": %a,\n",
         YesNo(C.StaticPointerTableHob && AddressLost(C.SysHost)));
  Append(J, "    \"memory_map\": %a,\n    \"memory_map_address_zero\": %a,\n",
         YesNo(C.MemoryMapHob), YesNo(C.MemoryMapHob && AddressLost(C.MemoryMap)));
  Append(J, "    \"interconnect\": [");
  for (UINTN Part = 0; Part < kInterconnectParts; Part++) {
    CONST CHAR8 *Separator = Part ? ", " : "";
    // An element is a file name when the data was copied, true when the HOB exists but its copy
    // failed, and false when there is no HOB.
    if (C.InterconnectData[Part]) {
      Append(J, "%a\"%a\"", Separator, kInterconnectFiles[Part]);
    } else {
      Append(J, "%a%a", Separator, YesNo(C.InterconnectHob[Part]));
    }
  }
  Append(J, "],\n    \"ras_policy\": %a,\n    \"ras_config\": %a\n  },\n", YesNo(C.RasPolicyHob),
         YesNo(C.RasConfigHob));

  Append(J, "  \"protocols\": {\n    \"system_info\": %a,\n    \"csr_access\": %a,\n",
         YesNo(C.SystemInfo), YesNo(C.CsrAccess));
  // Either branch writes the last key of the object, so neither ends with a comma.
  if (C.SmmBase2) {
    Append(J, "    \"smm_base2\": {\"in_smm\": %a, \"smst\": %a}\n", YesNo(C.InSmm), YesNo(C.Smst));
  } else {
    Append(J, "    \"smm_base2\": null\n");
  }
  Append(J, "  }\n}\n");
}

}  // namespace capture
