// Reading a PE32+ image and judging it as a firmware boot-service driver.
// Header-only and hosted: used by the pecheck tool and by tests/image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pecheck {

inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
// CheckDriverImage compares SectionAlignment with this exactly, so a larger multiple such as
// 0x2000 fails the check as well.
inline constexpr uint32_t kPageSize = 4096;

// File header characteristics.
inline constexpr uint16_t kRelocsStripped = 0x0001;

// Section characteristics.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionInitializedData = 0x00000040;
inline constexpr uint32_t kSectionDiscardable = 0x02000000;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

// Data directory slots.
enum Directory : unsigned {
  // The values are slot numbers in the image's directory table and are passed to DirectoryAt as
  // they stand, so they must keep the format's numbering. Slots nothing here names, such as 7 and
  // 8, are left as gaps.
  kExportDirectory = 0,
  kImportDirectory = 1,
  kResourceDirectory = 2,
  kExceptionDirectory = 3,
  kSecurityDirectory = 4,
  kBaseRelocationDirectory = 5,
  kDebugDirectory = 6,
  kTlsDirectory = 9,
  kLoadConfigDirectory = 10,
  kImportAddressTableDirectory = 12,
  kDelayImportDirectory = 13,
};

// Base relocation types an x64 image may use.
inline constexpr unsigned kRelocAbsolute = 0;  // padding
inline constexpr unsigned kRelocDir64 = 10;

// Field offsets, so that tests can alter an image precisely.
namespace offset {
inline constexpr size_t kNewHeader = 0x3C;  // in the MZ header: file offset of "PE\0\0"
// From the start of the file header (just after "PE\0\0").
inline constexpr size_t kMachine = 0;
inline constexpr size_t kNumberOfSections = 2;
inline constexpr size_t kTimeDateStamp = 4;
inline constexpr size_t kSizeOfOptionalHeader = 16;
inline constexpr size_t kCharacteristics = 18;
inline constexpr size_t kFileHeaderSize = 20;
// From the start of the optional header.
inline constexpr size_t kMagic = 0;
inline constexpr size_t kAddressOfEntryPoint = 16;
inline constexpr size_t kImageBase = 24;
inline constexpr size_t kSectionAlignment = 32;
inline constexpr size_t kFileAlignment = 36;
inline constexpr size_t kSizeOfImage = 56;
inline constexpr size_t kSizeOfHeaders = 60;
inline constexpr size_t kSubsystem = 68;
inline constexpr size_t kDllCharacteristics = 70;
inline constexpr size_t kNumberOfRvaAndSizes = 108;
inline constexpr size_t kDataDirectories = 112;
// Slot n starts at kDataDirectories + n * 8 from the optional header: base relocations, slot 5,
// are at 112 + 40 = 152, with the RVA in the first four bytes and the size in the next four.
inline constexpr size_t kDataDirectorySize = 8;
// Within a section header.
inline constexpr size_t kSectionVirtualSize = 8;
inline constexpr size_t kSectionVirtualAddress = 12;
inline constexpr size_t kSectionRawSize = 16;
inline constexpr size_t kSectionRawOffset = 20;
inline constexpr size_t kSectionCharacteristics = 36;
inline constexpr size_t kSectionHeaderSize = 40;
}  // namespace offset

// Little-endian, built from single bytes so that neither the host's byte order nor the alignment
// of At matters: 64 86 reads as 0x8664. None of these helpers checks bounds; the caller must know
// that the whole field lies inside Bytes.
inline uint16_t Read16(const std::vector<uint8_t> &Bytes, size_t At) {
  return (uint16_t)(Bytes[At] | (Bytes[At + 1] << 8));
}
inline uint32_t Read32(const std::vector<uint8_t> &Bytes, size_t At) {
  return (uint32_t)Read16(Bytes, At) | ((uint32_t)Read16(Bytes, At + 2) << 16);
}
inline uint64_t Read64(const std::vector<uint8_t> &Bytes, size_t At) {
  return (uint64_t)Read32(Bytes, At) | ((uint64_t)Read32(Bytes, At + 4) << 32);
}
// The writers mirror the readers byte for byte and overwrite in place. They never grow the vector,
// so the field must already exist. An Image parsed earlier keeps its own decoded values and has to
// be parsed again to see a change.
inline void Write16(std::vector<uint8_t> &Bytes, size_t At, uint16_t Value) {
  Bytes[At] = (uint8_t)Value;
  Bytes[At + 1] = (uint8_t)(Value >> 8);
}
inline void Write32(std::vector<uint8_t> &Bytes, size_t At, uint32_t Value) {
  Write16(Bytes, At, (uint16_t)Value);
  Write16(Bytes, At + 2, (uint16_t)(Value >> 16));
}
inline void Write64(std::vector<uint8_t> &Bytes, size_t At, uint64_t Value) {
  Write32(Bytes, At, (uint32_t)Value);
  Write32(Bytes, At + 4, (uint32_t)(Value >> 32));
}

// One row of the section table. The sizes and addresses are kept as the file states them. Parse
// checks only that the raw data lies inside the file; alignment, overlap and SizeOfImage are left
// to CheckDriverImage.
struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t RawSize = 0;
  uint32_t RawOffset = 0;
  uint32_t Characteristics = 0;
  size_t HeaderOffset = 0;  // file offset of this section's header

  bool Executable() const { return (Characteristics & kSectionExecute) != 0; }
  bool Writable() const { return (Characteristics & kSectionWrite) != 0; }
  // The extent firmware maps: the larger of the two sizes.
  uint32_t MappedSize() const { return VirtualSize > RawSize ? VirtualSize : RawSize; }
  // The lower bound is tested first so that the subtraction cannot wrap, and comparing the
  // distance avoids forming VirtualAddress + MappedSize, which could overflow 32 bits. The end is
  // exclusive: a section at 0x1000 with extent 0x200 holds 0x11FF but not 0x1200.
  bool Contains(uint32_t Rva) const {
    return Rva >= VirtualAddress && Rva - VirtualAddress < MappedSize();
  }
};

struct DataDirectoryEntry {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

// The headers of an image. Parsing stops at the first inconsistency; Error
// says which, and the fields read so far stay valid.
struct Image {
  // The whole file, owned by the image. All positions are kept as offsets into it rather than
  // pointers, so an Image can be copied or moved freely.
  std::vector<uint8_t> Bytes;
  std::string Error;
  size_t FileHeader = 0;      // file offset of the file header
  size_t OptionalHeader = 0;  // file offset of the optional header
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint32_t TimeDateStamp = 0;
  uint16_t Magic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  // Indexed by slot number and only as long as the count in the header, which may be less than 16.
  // Read it through DirectoryAt, which covers the slots that are absent.
  std::vector<DataDirectoryEntry> Directories;
  std::vector<Section> Sections;

  bool Valid() const { return Error.empty(); }
  // A slot beyond the table reads as RVA 0 and size 0, the same as an empty one, so callers can
  // test Size alone without asking whether the slot exists.
  DataDirectoryEntry DirectoryAt(unsigned Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectoryEntry{};
  }
  // The first match in table order wins. Addresses in the headers or in a gap between sections
  // give nullptr. The pointer refers into Sections, so it lasts only while this image lives and
  // that vector is unchanged.
  const Section *SectionAt(uint32_t Rva) const {
    for (const Section &S : Sections) {
      if (S.Contains(Rva)) {
        return &S;
      }
    }
    return nullptr;
  }
  const Section *SectionNamed(std::string_view Name) const {
    for (const Section &S : Sections) {
      if (S.Name == Name) {
        return &S;
      }
    }
    return nullptr;
  }
  // File offset of Count bytes at Rva, when they are all stored in the file
  // (bytes past a section's raw data are zero-filled by the loader).
  std::optional<size_t> FileOffsetOf(uint32_t Rva, uint32_t Count) const {
    // The sum is made in 64 bits so that a large Count cannot wrap past the test. With a section
    // at RVA 0x2000, raw size 0x200 and raw offset 0x600, eight bytes at 0x2010 are at file offset
    // 0x610; eight bytes at 0x21FC would end at 0x204 and give nullopt.
    const Section *S = SectionAt(Rva);
    if (S == nullptr || (uint64_t)(Rva - S->VirtualAddress) + Count > S->RawSize) {
      return std::nullopt;
    }
    return (size_t)S->RawOffset + (Rva - S->VirtualAddress);
  }
};

// Each group of reads is preceded by a bounds test that covers it, since the Read helpers have
// none. Keep that order when adding a field. On failure the partly filled image is returned with
// Error set, and CheckDriverImage uses what was read to report more than the error alone.
inline Image Parse(std::vector<uint8_t> Bytes) {
  Image I;
  I.Bytes = std::move(Bytes);
  const std::vector<uint8_t> &B = I.Bytes;
  // Written as a subtraction guarded by the first test, so no choice of At and Count can overflow.
  // At equal to the file size fits only when Count is 0.
  auto Fits = [&](size_t At, size_t Count) { return At <= B.size() && Count <= B.size() - At; };
  if (!Fits(0, 0x40) || B[0] != 'M' || B[1] != 'Z') {
    I.Error = "no MZ header";
    return I;
  }
  // This offset comes from the file and can be any 32-bit value; the Fits test below covers the
  // signature and the file header together, so the file header reads need no test of their own.
  size_t Pe = Read32(B, offset::kNewHeader);
  if (!Fits(Pe, 4 + offset::kFileHeaderSize) || B[Pe] != 'P' || B[Pe + 1] != 'E' ||
      B[Pe + 2] != 0 || B[Pe + 3] != 0) {
    I.Error = "no PE signature";
    return I;
  }
  I.FileHeader = Pe + 4;
  I.Machine = Read16(B, I.FileHeader + offset::kMachine);
  I.TimeDateStamp = Read32(B, I.FileHeader + offset::kTimeDateStamp);
  I.Characteristics = Read16(B, I.FileHeader + offset::kCharacteristics);
  uint16_t SectionCount = Read16(B, I.FileHeader + offset::kNumberOfSections);
  uint16_t OptionalSize = Read16(B, I.FileHeader + offset::kSizeOfOptionalHeader);
  I.OptionalHeader = I.FileHeader + offset::kFileHeaderSize;
  // Two bytes are enough to read the magic. The full PE32+ length is tested only once the magic is
  // known, so that a header of another layout is reported as such rather than as too short.
  if (OptionalSize < 2 || !Fits(I.OptionalHeader, OptionalSize)) {
    I.Error = "optional header missing or truncated";
    return I;
  }
  I.Magic = Read16(B, I.OptionalHeader + offset::kMagic);
  if (I.Magic != kMagicPe32Plus) {
    // Every later field sits elsewhere in other layouts.
    I.Error = "not a PE32+ optional header";
    return I;
  }
  if (OptionalSize < offset::kDataDirectories) {
    I.Error = "optional header too short for PE32+";
    return I;
  }
  size_t O = I.OptionalHeader;
  I.AddressOfEntryPoint = Read32(B, O + offset::kAddressOfEntryPoint);
  I.ImageBase = Read64(B, O + offset::kImageBase);
  I.SectionAlignment = Read32(B, O + offset::kSectionAlignment);
  I.FileAlignment = Read32(B, O + offset::kFileAlignment);
  I.SizeOfImage = Read32(B, O + offset::kSizeOfImage);
  I.SizeOfHeaders = Read32(B, O + offset::kSizeOfHeaders);
  I.Subsystem = Read16(B, O + offset::kSubsystem);
  I.DllCharacteristics = Read16(B, O + offset::kDllCharacteristics);
  uint32_t DirectoryCount = Read32(B, O + offset::kNumberOfRvaAndSizes);
  // The product is taken in 64 bits so that a huge count cannot wrap to a small one. Sixteen
  // entries need 112 + 16 * 8 = 240 bytes. Once this holds, the loop below stays inside the
  // optional header that was already found to fit.
  if (offset::kDataDirectories + (uint64_t)DirectoryCount * offset::kDataDirectorySize >
      OptionalSize) {
    I.Error = "data directories overrun the optional header";
    return I;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    size_t At = O + offset::kDataDirectories + Index * offset::kDataDirectorySize;
    I.Directories.push_back({Read32(B, At), Read32(B, At + 4)});
  }
  // The section table follows the optional header's stated size, not the last directory, so any
  // padding between the two is stepped over.
  size_t Table = O + OptionalSize;
  if (!Fits(Table, (size_t)SectionCount * offset::kSectionHeaderSize)) {
    I.Error = "section table truncated";
    return I;
  }
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    size_t At = Table + (size_t)Index * offset::kSectionHeaderSize;
    Section S;
    // A name that fills all eight bytes has no terminating zero, so the length limit is tested
    // before the byte.
    for (size_t Char = 0; Char < 8 && B[At + Char] != 0; Char++) {
      S.Name.push_back((char)B[At + Char]);
    }
    S.VirtualSize = Read32(B, At + offset::kSectionVirtualSize);
    S.VirtualAddress = Read32(B, At + offset::kSectionVirtualAddress);
    S.RawSize = Read32(B, At + offset::kSectionRawSize);
    S.RawOffset = Read32(B, At + offset::kSectionRawOffset);
    S.Characteristics = Read32(B, At + offset::kSectionCharacteristics);
    S.HeaderOffset = At;
    // A section with no stored bytes is let through whatever its raw offset says, since nothing is
    // read from there. For the rest, this test is what lets AddressesInData and FileOffsetOf use
    // the raw range without another one.
    if (S.RawSize != 0 && !Fits(S.RawOffset, S.RawSize)) {
      I.Error = "raw data of section " + S.Name + " lies outside the file";
      return I;
    }
    I.Sections.push_back(S);
  }
  return I;
}

// Gives nullopt only when the file cannot be opened. An empty file gives an empty vector, which
// Parse then rejects for having no MZ header.
inline std::optional<std::vector<uint8_t>> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

// The base relocations, as the loader would apply them.
struct Relocations {
  std::string Error;                // empty when the directory is well formed
  // A set, so a field listed twice counts once. The fixup count in the report is therefore the
  // number of distinct fields. After an error it holds just the targets read before the fault.
  std::set<uint32_t> Dir64Targets;  // RVAs of the 64-bit fields to adjust
  size_t Blocks = 0;
};

inline Relocations ReadRelocations(const Image &I) {
  Relocations R;
  DataDirectoryEntry Dir = I.DirectoryAt(kBaseRelocationDirectory);
  // No directory is not an error here: the result is empty, and CheckDriverImage decides from the
  // data whether fixups are missing.
  if (Dir.Size == 0) {
    return R;
  }
  std::optional<size_t> Start = I.FileOffsetOf(Dir.Rva, Dir.Size);
  if (!Start) {
    R.Error = "directory is not stored inside a section";
    return R;
  }
  size_t At = *Start;
  size_t End = *Start + Dir.Size;
  while (At < End) {
    if (End - At < 8) {
      R.Error = "truncated block header";
      return R;
    }
    uint32_t Page = Read32(I.Bytes, At);
    uint32_t BlockSize = Read32(I.Bytes, At + 4);
    // The minimum of 8 also guarantees progress, since a block size of 0 would keep the loop at
    // the same place for ever. An even size keeps the two-byte entries whole, and the last test
    // keeps them inside the directory.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > End - At) {
      R.Error =
          "block at page " + std::to_string(Page) + " has a bad size " + std::to_string(BlockSize);
      return R;
    }
    for (size_t Entry = At + 8; Entry < At + BlockSize; Entry += 2) {
      uint16_t Value = Read16(I.Bytes, Entry);
      // The top four bits are the type and the low twelve the offset in the page: with page
      // 0x2000, entry 0xA018 is type 10 at RVA 0x2018.
      unsigned Type = Value >> 12;
      uint32_t Target = Page + (Value & 0xFFF);
      if (Type == kRelocAbsolute) {
        continue;
      }
      if (Type != kRelocDir64) {
        R.Error = "unexpected fixup type " + std::to_string(Type);
        return R;
      }
      const Section *S = I.SectionAt(Target);
      // All eight bytes must lie in the mapped extent, not just the first. A field in the
      // zero-filled tail passes here, but CheckDriverImage then lists it as stray because
      // HoldsImageAddress needs stored bytes.
      if (S == nullptr || Target - S->VirtualAddress + 8 > S->MappedSize()) {
        R.Error = "fixup outside every section at RVA " + std::to_string(Target);
        return R;
      }
      R.Dir64Targets.insert(Target);
    }
    R.Blocks++;
    At += BlockSize;
  }
  return R;
}

// RVAs of the naturally aligned 64-bit values in stored, non-executable
// data that hold an address inside the loaded image: what the compiler
// writes for an initialised pointer, and so what must have a fixup. With
// the image based far above small integers, data does not match by chance.
inline std::vector<uint32_t> AddressesInData(const Image &I) {
  std::vector<uint32_t> Found;
  // Addresses inside the headers are left out, and High is exclusive. HoldsImageAddress is
  // deliberately wider: it accepts the image base and the end address too, so a fixup may be valid
  // on a value that this scan does not demand one for.
  uint64_t Low = I.ImageBase + I.SizeOfHeaders;
  uint64_t High = I.ImageBase + I.SizeOfImage;
  uint32_t RelocRva = I.DirectoryAt(kBaseRelocationDirectory).Rva;
  for (const Section &S : I.Sections) {
    // The section holding the relocation directory is skipped because its contents are page
    // numbers and packed entries, not pointers.
    if (S.Executable() || (S.Characteristics & kSectionInitializedData) == 0 ||
        S.Contains(RelocRva)) {
      continue;
    }
    // The smaller size is used because bytes past RawSize are not in the file, and bytes past
    // VirtualSize are file padding. With raw size 0x200 and virtual size 0x134, the last field
    // examined starts at 0x128.
    uint32_t Stored = S.RawSize < S.VirtualSize ? S.RawSize : S.VirtualSize;
    for (uint32_t Offset = 0; Offset + 8 <= Stored; Offset += 8) {
      uint64_t Value = Read64(I.Bytes, S.RawOffset + Offset);
      if (Value >= Low && Value < High) {
        Found.push_back(S.VirtualAddress + Offset);
      }
    }
  }
  return Found;
}

// Whether the 64-bit field at Rva is stored in the file and holds an address
// within the loaded image (its end included): what a fixup may adjust.
// Adjusting anything else would corrupt it at load time.
inline bool HoldsImageAddress(const Image &I, uint32_t Rva) {
  std::optional<size_t> At = I.FileOffsetOf(Rva, 8);
  if (!At) {
    return false;
  }
  uint64_t Value = Read64(I.Bytes, *At);
  // Subtracting the base after the first comparison avoids the sum ImageBase + SizeOfImage, which
  // could wrap for a base near the top of the address space.
  return Value >= I.ImageBase && Value - I.ImageBase <= I.SizeOfImage;
}

// The address of Symbol in an lld-link /lldmap file, as an RVA.
inline std::optional<uint32_t> FindSymbolInLldMap(const std::string &MapText,
                                                  std::string_view Symbol) {
  std::istringstream Lines(MapText);
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::string Address;
    std::string Size;
    std::string Align;
    std::string Name;
    // Only lines of exactly four fields match: the final read must fail, so a line with anything
    // after the name is passed over. For a line "1040 20 16 Start", looking up Start gives 0x1040.
    if (Fields >> Address >> Size >> Align >> Name && Name == Symbol && !(Fields >> Name)) {
      try {
        // The address is hexadecimal without a prefix. If the matching line has no number there,
        // stoul throws and the search ends with nullopt instead of trying later lines.
        return (uint32_t)std::stoul(Address, nullptr, 16);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

struct CheckResult {
  std::string Name;
  bool Passed;
  std::string Detail;
};

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", (unsigned long long)Value);
  return Text;
}

// Everything firmware needs to load and start the image as a boot-service
// driver, one result per property. ExpectedEntry, when known, is the RVA the
// entry point must have.
inline std::vector<CheckResult> CheckDriverImage(const Image &I,
                                                 std::optional<uint32_t> ExpectedEntry = {}) {
  // Results keep the order in which the checks run. Two early returns end the list when the
  // headers could not be parsed, because later checks would judge fields still at their zero
  // defaults.
  std::vector<CheckResult> Results;
  auto Add = [&](std::string Name, bool Passed, std::string Detail) {
    Results.push_back({std::move(Name), Passed, std::move(Detail)});
  };
  // Parse sets FileHeader only after finding the PE signature, and then to at least 4, so 0 means
  // that not even the machine type was read.
  if (I.FileHeader == 0) {
    Add("headers", false, I.Error);
    return Results;
  }
  Add("machine", I.Machine == kMachineX64, Hex(I.Machine) + ", want 0x8664 (x64)");
  // A zero magic here usually means that Parse stopped before reading it; the headers result below
  // then carries the reason.
  if (I.OptionalHeader != 0 && I.Magic != 0) {
    Add("magic", I.Magic == kMagicPe32Plus, Hex(I.Magic) + ", want 0x20b (PE32+)");
  }
  if (!I.Valid()) {
    Add("headers", false, I.Error);
    return Results;
  }
  Add("subsystem", I.Subsystem == kSubsystemBootServiceDriver,
      std::to_string(I.Subsystem) + ", want 11 (boot-service driver)");

  const Section *EntrySection = I.SectionAt(I.AddressOfEntryPoint);
  // Lying in an executable section is not enough: SectionAt also accepts the zero-filled tail,
  // where there is no stored code. With raw size 0x400, an entry 0x400 or more into the section
  // fails.
  bool EntryInCode = I.AddressOfEntryPoint != 0 && EntrySection != nullptr &&
                     EntrySection->Executable() &&
                     I.AddressOfEntryPoint - EntrySection->VirtualAddress < EntrySection->RawSize;
  std::string EntryDetail = Hex(I.AddressOfEntryPoint) + " in " +
                            (EntrySection ? EntrySection->Name : std::string("no section"));
  if (EntrySection && !EntrySection->Executable()) {
    EntryDetail += " (not executable)";
  }
  if (ExpectedEntry) {
    EntryDetail += ", DriverImageEntry at " + Hex(*ExpectedEntry);
    EntryInCode = EntryInCode && I.AddressOfEntryPoint == *ExpectedEntry;
  }
  Add("entry point", EntryInCode, EntryDetail);

  Add("relocatable", (I.Characteristics & kRelocsStripped) == 0,
      (I.Characteristics & kRelocsStripped) ? "relocations stripped (linked /fixed)"
                                            : "relocations kept");

  Relocations R = ReadRelocations(I);
  // The fixups are compared with the data in both directions: Missing holds addresses that would
  // keep their link-time value after loading elsewhere, Stray holds fixups that would alter
  // something that is no address.
  std::vector<uint32_t> Missing;
  for (uint32_t Rva : AddressesInData(I)) {
    if (R.Dir64Targets.count(Rva) == 0) {
      Missing.push_back(Rva);
    }
  }
  std::vector<uint32_t> Stray;
  for (uint32_t Rva : R.Dir64Targets) {
    if (!HoldsImageAddress(I, Rva)) {
      Stray.push_back(Rva);
    }
  }
  auto List = [](const std::vector<uint32_t> &Rvas) {
    std::string Text;
    // At most four addresses are spelled out; six give four followed by "and 2 more".
    for (size_t Index = 0; Index < Rvas.size() && Index < 4; Index++) {
      Text += " " + Hex(Rvas[Index]);
    }
    if (Rvas.size() > 4) {
      Text += " and " + std::to_string(Rvas.size() - 4) + " more";
    }
    return Text;
  };
  // A malformed directory is reported first because its target set is incomplete, which would make
  // sound addresses appear in Missing.
  if (!R.Error.empty()) {
    Add("base relocations", false, R.Error);
  } else if (!Missing.empty()) {
    Add("base relocations", false, "addresses without a fixup at RVA" + List(Missing));
  } else if (!Stray.empty()) {
    Add("base relocations", false,
        "fixups on values that are no image address at RVA" + List(Stray));
  } else if (R.Dir64Targets.empty()) {
    Add("base relocations", true, "none: the image holds no absolute address");
  } else {
    Add("base relocations", true,
        std::to_string(R.Dir64Targets.size()) + " fixups in " + std::to_string(R.Blocks) +
            " blocks, directory " + std::to_string(I.DirectoryAt(kBaseRelocationDirectory).Size) +
            " bytes");
  }

  // Any one of the three tables being present fails the check, and the detail shows all three
  // sizes so that the culprit can be seen.
  uint32_t Imports = I.DirectoryAt(kImportDirectory).Size;
  uint32_t Iat = I.DirectoryAt(kImportAddressTableDirectory).Size;
  uint32_t Delay = I.DirectoryAt(kDelayImportDirectory).Size;
  Add("imports", Imports == 0 && Iat == 0 && Delay == 0,
      "import " + std::to_string(Imports) + ", address table " + std::to_string(Iat) + ", delay " +
          std::to_string(Delay) + " bytes; firmware resolves none");

  uint32_t Debug = I.DirectoryAt(kDebugDirectory).Size;
  Add("debug directory", Debug == 0, std::to_string(Debug) + " bytes");

  Add("time stamp", I.TimeDateStamp == 0, Hex(I.TimeDateStamp) + ", want 0");

  Add("section alignment", I.SectionAlignment == kPageSize,
      Hex(I.SectionAlignment) + ", want 0x1000");

  std::string SectionFault;
  // End of the previous section. Sections must therefore come in ascending address order, and one
  // placed lower than its predecessor is reported as an overlap even if the two do not touch.
  uint32_t Next = 0;
  for (const Section &S : I.Sections) {
    if (S.Executable() && S.Writable()) {
      SectionFault = S.Name + " is writable and executable";
    } else if (I.SectionAlignment == 0 || S.VirtualAddress % I.SectionAlignment != 0) {
      SectionFault = S.Name + " is not aligned";
    } else if (S.VirtualAddress < Next || S.VirtualAddress < I.SizeOfHeaders) {
      SectionFault = S.Name + " overlaps what precedes it";
    } else if ((uint64_t)S.VirtualAddress + S.MappedSize() > I.SizeOfImage) {
      SectionFault = S.Name + " ends beyond SizeOfImage";
    }
    if (!SectionFault.empty()) {
      break;
    }
    // This sum cannot wrap: the 64-bit test against SizeOfImage has just shown that it fits in 32
    // bits. A section at 0x1000 with extent 0x1234 sets it to 0x2234, so the next may start at
    // 0x3000 but not at 0x2000.
    Next = S.VirtualAddress + S.MappedSize();
  }
  // An image without sections fails too, although the loop found no fault.
  Add("sections", SectionFault.empty() && !I.Sections.empty(),
      SectionFault.empty()
          ? std::to_string(I.Sections.size()) + " sections, none writable+executable"
          : SectionFault);

  // Reported, not judged: firmware ignores the loader hints of other systems.
  std::string Flags;
  const std::pair<uint16_t, const char *> kDllFlags[] = {
      {0x0020, "HIGH_ENTROPY_VA"}, {0x0040, "DYNAMIC_BASE"},         {0x0080, "FORCE_INTEGRITY"},
      {0x0100, "NX_COMPAT"},       {0x0200, "NO_ISOLATION"},         {0x0400, "NO_SEH"},
      {0x0800, "NO_BIND"},         {0x1000, "APPCONTAINER"},         {0x2000, "WDM_DRIVER"},
      {0x4000, "GUARD_CF"},        {0x8000, "TERMINAL_SERVER_AWARE"}};
  for (const auto &[Bit, Text] : kDllFlags) {
    if (I.DllCharacteristics & Bit) {
      Flags += std::string(Flags.empty() ? "" : " ") + Text;
    }
  }
  Add("dll characteristics", true, Hex(I.DllCharacteristics) + (Flags.empty() ? "" : " " + Flags));
  return Results;
}

// Bytes per section and the file size, one section a line.
inline std::string SizeTable(const Image &I) {
  std::string Out;
  char Line[128];
  std::snprintf(Line, sizeof(Line), "%-10s%10s%10s  perm\n", "section", "virtual", "raw");
  Out += Line;
  // The totals are 64-bit because many 32-bit sizes can add up past 4 GiB. They add VirtualSize as
  // stated, not MappedSize, and the file row is usually larger than the raw total because it
  // includes the headers.
  uint64_t Virtual = 0;
  uint64_t Raw = 0;
  for (const Section &S : I.Sections) {
    std::string Perm = std::string((S.Characteristics & kSectionRead) ? "r" : "-") +
                       (S.Writable() ? "w" : "-") + (S.Executable() ? "x" : "-");
    std::snprintf(Line, sizeof(Line), "%-10s%10u%10u  %s\n", S.Name.c_str(), S.VirtualSize,
                  S.RawSize, Perm.c_str());
    Out += Line;
    Virtual += S.VirtualSize;
    Raw += S.RawSize;
  }
  std::snprintf(Line, sizeof(Line), "%-10s%10llu%10llu\n", "sections", (unsigned long long)Virtual,
                (unsigned long long)Raw);
  Out += Line;
  std::snprintf(Line, sizeof(Line), "%-10s%10s%10zu\n", "file", "", I.Bytes.size());
  Out += Line;
  return Out;
}

}  // namespace pecheck
