// Tests of the driver image as firmware sees it: the PE32+ headers of
// build/image/FerncliffMeasurement.efi, its relocations and sections, the
// checker that judges them, and a rebuild from another folder that must give
// the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/pecheck/PeCheck.h"

namespace {

namespace fs = std::filesystem;

// These paths come from the source folder compiled into the test, so they hold whatever the
// working directory is. The image and the map must come from the same link, since the entry point
// tests compare an address in one with a symbol in the other.
const std::string kImagePath = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.efi";
const std::string kMapPath = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.map";
constexpr const char *kBuildFirst =
    "build the image preset first: cmake --preset image && cmake --build --preset image";

// A file that cannot be opened reads as an empty string rather than an error, so a missing map has
// to be noticed by whoever looks for a symbol in the text.
std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

class ImageTest : public ::testing::Test {
 protected:
  // The image is read and parsed afresh for each test. GoogleTest skips a test's body when an
  // assertion here fails fatally, so the tests may use the parsed image without checking it again.
  void SetUp() override {
    std::optional<std::vector<uint8_t>> Bytes = pecheck::ReadFile(kImagePath);
    ASSERT_TRUE(Bytes.has_value()) << "no image at " << kImagePath << "; " << kBuildFirst;
    Image = pecheck::Parse(std::move(*Bytes));
    ASSERT_TRUE(Image.Valid()) << kImagePath << ": " << Image.Error;
  }

  // RVA of DriverImageEntry according to the linker's map.
  std::optional<uint32_t> EntryFromMap() const {
    // The map is a second source for the entry address, independent of the image's own header.
    // Callers that need the address assert that it was found before they dereference it.
    return pecheck::FindSymbolInLldMap(ReadText(kMapPath), "DriverImageEntry");
  }

  // Tests treat this as the intact reference: faults are applied to copies of its bytes, while
  // offsets and original values are still read from here.
  pecheck::Image Image;
};

TEST_F(ImageTest, HeadersDescribeAnX64BootServiceDriver) {
  struct Field {
    const char *Name;
    uint64_t Actual;
    uint64_t Expected;
  };
  // Values are widened to 64 bits so that fields of different widths fit one table. A directory
  // size of zero means that the image has no such directory.
  const Field Fields[] = {
      {"machine (x64)", Image.Machine, 0x8664},
      {"optional header magic (PE32+)", Image.Magic, 0x20B},
      {"subsystem (boot-service driver)", Image.Subsystem, 11},
      {"section alignment (one page)", Image.SectionAlignment, 4096},
      {"time stamp (none)", Image.TimeDateStamp, 0},
      {"relocations-stripped flag", (uint64_t)(Image.Characteristics & pecheck::kRelocsStripped),
       0},
      {"import directory size", Image.DirectoryAt(pecheck::kImportDirectory).Size, 0},
      {"import address table size", Image.DirectoryAt(pecheck::kImportAddressTableDirectory).Size,
       0},
      {"delay import directory size", Image.DirectoryAt(pecheck::kDelayImportDirectory).Size, 0},
      {"debug directory size", Image.DirectoryAt(pecheck::kDebugDirectory).Size, 0},
      // Thread-local storage needs loader callbacks that firmware never runs.
      {"TLS directory size", Image.DirectoryAt(pecheck::kTlsDirectory).Size, 0},
  };
  // A mismatch does not end the loop, so one run names every wrong field.
  for (const Field &F : Fields) {
    EXPECT_EQ(F.Actual, F.Expected) << F.Name;
  }
}

TEST_F(ImageTest, EntryPointIsDriverImageEntryInCode) {
  std::optional<uint32_t> Entry = EntryFromMap();
  ASSERT_TRUE(Entry.has_value()) << "no DriverImageEntry in " << kMapPath << "; " << kBuildFirst;
  EXPECT_EQ(Image.AddressOfEntryPoint, *Entry);
  // Matching the map is not enough: the address must also fall in a section that is executable and
  // whose bytes are really stored in the file.
  const pecheck::Section *Code = Image.SectionAt(Image.AddressOfEntryPoint);
  ASSERT_NE(Code, nullptr) << "entry point " << pecheck::Hex(Image.AddressOfEntryPoint)
                           << " lies in no section";
  EXPECT_TRUE(Code->Executable()) << Code->Name;
  // A section may occupy more memory than it has bytes in the file, and the rest is zero-filled.
  // With a section at 0x1000 and a raw size of 0x200, an entry at 0x11FF passes and one at 0x1200
  // fails. The subtraction cannot wrap, because the section was found by this same address.
  EXPECT_LT(Image.AddressOfEntryPoint - Code->VirtualAddress, Code->RawSize)
      << "entry point lies in the zero-filled tail of " << Code->Name;
}

// The two loops check opposite directions. An address without a fixup would be wrong once the
// image is loaded away from its preferred base, and a fixup on anything else would corrupt that
// value during loading.
TEST_F(ImageTest, BaseRelocationsFixExactlyTheAddressesInData) {
  pecheck::Relocations Relocs = pecheck::ReadRelocations(Image);
  ASSERT_EQ(Relocs.Error, "");
  std::vector<uint32_t> Addresses = pecheck::AddressesInData(Image);
  // An image that stores no addresses may have an empty relocation directory, so the size is only
  // required when there is something to fix.
  if (!Addresses.empty()) {
    EXPECT_NE(Image.DirectoryAt(pecheck::kBaseRelocationDirectory).Size, 0u);
  }
  for (uint32_t Rva : Addresses) {
    EXPECT_EQ(Relocs.Dir64Targets.count(Rva), 1u)
        << "address stored at RVA " << pecheck::Hex(Rva) << " has no fixup";
  }
  for (uint32_t Rva : Relocs.Dir64Targets) {
    EXPECT_TRUE(pecheck::HoldsImageAddress(Image, Rva))
        << "fixup at RVA " << pecheck::Hex(Rva) << " would adjust a value that is no address";
  }
}

TEST_F(ImageTest, SectionsArePageAlignedAndNeverWritableAndExecutable) {
  ASSERT_FALSE(Image.Sections.empty());
  EXPECT_EQ(Image.SizeOfImage % 4096, 0u);
  bool HasCode = false;
  // End is the first address past everything seen so far. It starts after the headers, so the
  // first section may not overlap them, and the sections must come in ascending order. A section
  // at 0x1000 with a mapped size of 0x1800 moves End to 0x2800: a next section at 0x3000 passes,
  // one at 0x2000 fails.
  uint64_t End = Image.SizeOfHeaders;
  for (const pecheck::Section &S : Image.Sections) {
    SCOPED_TRACE(S.Name);
    EXPECT_EQ(S.VirtualAddress % 4096, 0u);
    EXPECT_GE(S.VirtualAddress, End) << "overlaps what precedes it";
    // The sum is made in 64 bits because a 32-bit one could wrap: 0xFFFFF000 plus 0x2000 would
    // become 0x1000 and pass as inside the image.
    EXPECT_LE((uint64_t)S.VirtualAddress + S.MappedSize(), Image.SizeOfImage);
    EXPECT_FALSE(S.Executable() && S.Writable());
    HasCode = HasCode || S.Executable();
    End = (uint64_t)S.VirtualAddress + S.MappedSize();
  }
  EXPECT_TRUE(HasCode);
}

TEST_F(ImageTest, CheckerAcceptsTheImage) {
  for (const pecheck::CheckResult &Result : pecheck::CheckDriverImage(Image, EntryFromMap())) {
    EXPECT_TRUE(Result.Passed) << Result.Name << ": " << Result.Detail;
  }
}

// Each fault is made in a copy of the real image; the named check must
// report it. Faults in relocations need an image that has some.
TEST_F(ImageTest, CheckerReportsEachFault) {
  const size_t File = Image.FileHeader;
  const size_t Optional = Image.OptionalHeader;
  // Unlike the image's method of the same name, which returns a parsed entry, this gives the file
  // offset at which the entry is stored, so that a fault can overwrite it. The RVA is at that
  // offset and the size 4 bytes later.
  auto DirectoryAt = [&](unsigned Index) {
    return Optional + pecheck::offset::kDataDirectories +
           Index * pecheck::offset::kDataDirectorySize;
  };
  const pecheck::Relocations Relocs = pecheck::ReadRelocations(Image);
  const std::optional<size_t> RelocStart =
      Image.FileOffsetOf(Image.DirectoryAt(pecheck::kBaseRelocationDirectory).Rva,
                         Image.DirectoryAt(pecheck::kBaseRelocationDirectory).Size);
  // The relocation faults dereference RelocStart and search for a DIR64 entry, so they may only be
  // applied when this is true.
  const bool HasFixups = !Relocs.Dir64Targets.empty() && RelocStart.has_value();
  // File offset of the first DIR64 entry of the first block.
  auto FirstFixupEntry = [&](const std::vector<uint8_t> &Bytes) {
    // The 8 bytes skipped are the block's header, its page RVA and its size. Each 16-bit entry
    // after it holds the type in the top 4 bits and the offset in the page in the low 12: 0xA018
    // is type 10 (DIR64) at offset 0x018.
    size_t At = *RelocStart + 8;
    while ((pecheck::Read16(Bytes, At) >> 12) != pecheck::kRelocDir64) {
      At += 2;
    }
    return At;
  };

  const pecheck::Section *Code = nullptr;
  const pecheck::Section *Data = nullptr;
  for (const pecheck::Section &S : Image.Sections) {
    // First is a reference to one of the two pointers, so assigning to it sets Code or Data
    // itself. The null test keeps the first section of each kind, and either pointer stays null if
    // the image has none.
    const pecheck::Section *&First = S.Executable() ? Code : Data;
    if (First == nullptr) {
      First = &S;
    }
  }
  using pecheck::Write16;
  using pecheck::Write32;
  namespace at = pecheck::offset;
  struct Fault {
    const char *Description;
    // Must equal the name the checker gives its result; a name that matches nothing fails the test
    // as a check that did not run.
    const char *Check;
    bool Applicable;  // whether this image has what the fault needs
    std::function<void(std::vector<uint8_t> &)> Apply;
  };
  const Fault Faults[] = {
      {"not an MZ file", "headers", true, [&](auto &B) { B[0] = 'X'; }},
      {"file cut after the headers", "headers", true,
       [&](auto &B) { B.resize(Image.SizeOfHeaders); }},
      {"i386 machine", "machine", true, [&](auto &B) { Write16(B, File + at::kMachine, 0x14C); }},
      {"PE32 optional header", "magic", true,
       [&](auto &B) { Write16(B, Optional + at::kMagic, 0x10B); }},
      {"application subsystem", "subsystem", true,
       [&](auto &B) { Write16(B, Optional + at::kSubsystem, 10); }},
      {"runtime driver subsystem", "subsystem", true,
       [&](auto &B) { Write16(B, Optional + at::kSubsystem, 12); }},
      {"entry point zero", "entry point", true,
       [&](auto &B) { Write32(B, Optional + at::kAddressOfEntryPoint, 0); }},
      {"entry point beyond the image", "entry point", true,
       [&](auto &B) { Write32(B, Optional + at::kAddressOfEntryPoint, Image.SizeOfImage + 0x10); }},
      {"entry point next to DriverImageEntry", "entry point", true,
       [&](auto &B) {
         // One byte further on is normally still inside the code section, so it takes the address
         // from the map to tell this entry point from the right one.
         Write32(B, Optional + at::kAddressOfEntryPoint, Image.AddressOfEntryPoint + 1);
       }},
      {"entry point in a data section", "entry point", Data != nullptr,
       [&](auto &B) { Write32(B, Optional + at::kAddressOfEntryPoint, Data->VirtualAddress); }},
      {"linked /fixed", "relocatable", true,
       [&](auto &B) {
         Write16(B, File + at::kCharacteristics, Image.Characteristics | pecheck::kRelocsStripped);
       }},
      {"import directory", "imports", true,
       [&](auto &B) {
         Write32(B, DirectoryAt(pecheck::kImportDirectory), Image.SizeOfHeaders);
         Write32(B, DirectoryAt(pecheck::kImportDirectory) + 4, 40);
       }},
      {"import address table", "imports", true,
       [&](auto &B) { Write32(B, DirectoryAt(pecheck::kImportAddressTableDirectory) + 4, 16); }},
      {"debug directory", "debug directory", true,
       [&](auto &B) { Write32(B, DirectoryAt(pecheck::kDebugDirectory) + 4, 28); }},
      {"time stamp of the link", "time stamp", true,
       [&](auto &B) { Write32(B, File + at::kTimeDateStamp, 0x65000000); }},
      {"512-byte section alignment", "section alignment", true,
       [&](auto &B) { Write32(B, Optional + at::kSectionAlignment, 512); }},
      {"writable code", "sections", Code != nullptr,
       [&](auto &B) {
         // The flag is added to the section's existing ones, so the section stays executable and
         // becomes writable as well.
         Write32(B, Code->HeaderOffset + at::kSectionCharacteristics,
                 Code->Characteristics | pecheck::kSectionWrite);
       }},
      {"SizeOfImage short of the last section", "sections", true,
       [&](auto &B) {
         // The image now ends where its last section begins, which leaves that section wholly
         // outside it.
         Write32(B, Optional + at::kSizeOfImage, Image.Sections.back().VirtualAddress);
       }},
      {"relocation directory dropped", "base relocations", HasFixups,
       [&](auto &B) { pecheck::Write64(B, DirectoryAt(pecheck::kBaseRelocationDirectory), 0); }},
      {"one fixup turned into padding", "base relocations", HasFixups,
       [&](auto &B) {
         size_t Entry = FirstFixupEntry(B);
         // Clearing the top 4 bits turns 0xA018 into 0x0018, type 0, which loaders skip as
         // padding. The block keeps its size and stays well formed, but one stored address has
         // lost its fixup.
         Write16(B, Entry, pecheck::Read16(B, Entry) & 0x0FFF);
       }},
      {"32-bit fixup type", "base relocations", HasFixups,
       [&](auto &B) {
         size_t Entry = FirstFixupEntry(B);
         // Only the type changes: 0xA018 becomes 0x3018, a fixup for a 32-bit address at the same
         // place.
         Write16(B, Entry, (pecheck::Read16(B, Entry) & 0x0FFF) | (3u << 12));
       }},
      {"fixed-up address replaced by a small integer", "base relocations", HasFixups,
       [&](auto &B) {
         size_t Entry = FirstFixupEntry(B);
         uint32_t Block = pecheck::Read32(B, *RelocStart);
         // The block's page RVA plus the entry's low 12 bits is the RVA of the fixed-up value:
         // page 0x3000 and entry 0xA018 give 0x3018. That RVA is turned into a file offset before
         // the 8 bytes are overwritten. The fixup itself stays, so it is now the value that is
         // wrong.
         pecheck::Write64(B, *Image.FileOffsetOf(Block + (pecheck::Read16(B, Entry) & 0xFFF), 8),
                          0x1234);
       }},
      {"block with a bad size", "base relocations", HasFixups,
       [&](auto &B) { Write32(B, *RelocStart + 4, 6); }},
  };

  const std::optional<uint32_t> Entry = EntryFromMap();
  ASSERT_TRUE(Entry.has_value()) << "no DriverImageEntry in " << kMapPath << "; " << kBuildFirst;
  std::vector<std::string> NotApplicable;
  for (const Fault &F : Faults) {
    SCOPED_TRACE(F.Description);
    if (!F.Applicable) {
      NotApplicable.push_back(F.Description);
      continue;
    }
    // A fresh copy for each fault keeps them from adding up, so a report can be traced to one
    // change.
    std::vector<uint8_t> Bytes = Image.Bytes;
    F.Apply(Bytes);
    // Only the named check is judged, since one fault may upset others too. Reported tells a check
    // that ran from one that is absent from the results, which would otherwise pass unnoticed.
    bool Reported = false;
    for (const pecheck::CheckResult &Result :
         pecheck::CheckDriverImage(pecheck::Parse(std::move(Bytes)), Entry)) {
      if (Result.Name == F.Check) {
        EXPECT_FALSE(Result.Passed) << Result.Detail;
        Reported = true;
      }
    }
    EXPECT_TRUE(Reported) << "check '" << F.Check << "' did not run";
  }
  // Skipped faults are printed so that a pass does not hide what was left untested.
  for (const std::string &Description : NotApplicable) {
    std::cout << "[   NOTE   ] not applicable to this image: " << Description << "\n";
  }
}

// Copies the sources the image is built from into a temporary folder whose
// path has another length, builds the image there and compares the bytes.
TEST_F(ImageTest, SameBytesWhenBuiltFromAnotherFolder) {
  const fs::path Source = FERNCLIFF_SOURCE_DIR;
  fs::path Root = fs::temp_directory_path() / ("ferncliff-repro-" + std::to_string(getpid()));
  fs::path Copy = Root / "tree";
  // A path of equal length could hide a dependency, since an embedded path would then shift
  // nothing after it. The suffix extends the folder's name and does not add a level: "tree"
  // becomes "tree-moved".
  if (Copy.string().size() == Source.string().size()) {
    Copy += "-moved";
  }
  // A run that failed leaves its folder behind and process ids are reused, so an old tree may be
  // in the way.
  fs::remove_all(Root);
  fs::create_directories(Copy);
  for (const char *Entry :
       {"include", "kit", "measurement", "silicon", "debug", "platform", "harness", "capture",
        "tools/fv", "integration", "cmake", "CMakeLists.txt", "CMakePresets.json"}) {
    if (fs::exists(Source / Entry)) {
      // The copy does not create missing parents, which a nested entry such as "tools/fv" needs.
      fs::create_directories((Copy / Entry).parent_path());
      fs::copy(Source / Entry, Copy / Entry, fs::copy_options::recursive);
    }
  }
  const fs::path Build = Copy / "build-elsewhere";
  const fs::path Log = Root / "build.log";
  auto Quote = [](const fs::path &Path) { return "'" + Path.string() + "'"; };
  // The build starts only if the configure step succeeds, and it appends to the same log, so the
  // failure message below shows the output of both.
  const std::string Command =
      "cmake -S " + Quote(Copy) + " -B " + Quote(Build) +
      " -G Ninja -DCMAKE_TOOLCHAIN_FILE=" + Quote(Copy / "cmake/toolchain-uefi.cmake") +
      " -DFERNCLIFF_IMAGE=ON -DCMAKE_BUILD_TYPE=MinSizeRel > " + Quote(Log) +
      " 2>&1 && cmake --build " + Quote(Build) + " >> " + Quote(Log) + " 2>&1";
  ASSERT_EQ(std::system(Command.c_str()), 0) << Command << "\n" << ReadText(Log.string());

  std::optional<std::vector<uint8_t>> Rebuilt =
      pecheck::ReadFile((Build / "FerncliffMeasurement.efi").string());
  ASSERT_TRUE(Rebuilt.has_value());
  const std::vector<uint8_t> &Main = Image.Bytes;
  size_t Differs = 0;
  // Stops at the first differing byte or at the end of the shorter file. If the rebuilt file only
  // has 20 extra bytes after 100 equal ones, Differs is 100, so the sizes must be compared as
  // well.
  while (Differs < Main.size() && Differs < Rebuilt->size() &&
         Main[Differs] == (*Rebuilt)[Differs]) {
    Differs++;
  }
  bool Same = Main.size() == Rebuilt->size() && Differs == Main.size();
  EXPECT_TRUE(Same) << "the image built in " << Build << " (" << Rebuilt->size()
                    << " bytes) differs from " << kImagePath << " (" << Main.size()
                    << " bytes) from offset " << pecheck::Hex(Differs)
                    << ". If build/image is out of date, rebuild it (cmake --build --preset image)"
                       " and rerun; otherwise the image depends on the folder it is built in.";
  // The driver's firmware file too.
  EXPECT_EQ(pecheck::ReadFile((Build / "FerncliffMeasurement.ffs").string()),
            pecheck::ReadFile(FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.ffs"));
  // After a mismatch the tree and its log are kept, so that the two images can be compared by
  // hand.
  if (Same) {
    fs::remove_all(Root);
  }
}

// The variant for q35's configuration window at 0xB0000000 is built from the
// same sources with that one setting changed: the compiler folds the base
// into the code's address arithmetic differently, but every table, string,
// GUID and relocation is the shipped image's, byte for byte.
TEST_F(ImageTest, Q35VariantDiffersInItsCodeAlone) {
  std::optional<std::vector<uint8_t>> Bytes =
      pecheck::ReadFile(FERNCLIFF_SOURCE_DIR "/build/image/q35/FerncliffMeasurement.efi");
  ASSERT_TRUE(Bytes.has_value()) << kBuildFirst;
  pecheck::Image Variant = pecheck::Parse(std::move(*Bytes));
  ASSERT_TRUE(Variant.Valid()) << Variant.Error;
  for (const pecheck::CheckResult &Result : pecheck::CheckDriverImage(Variant, std::nullopt)) {
    // No expected entry address was passed for the variant, so the result of that check is left
    // out.
    if (Result.Name != "entry point")
      EXPECT_TRUE(Result.Passed) << Result.Name << ": " << Result.Detail;
  }
  // Fatal on a mismatch, because the loop uses one index for both section lists.
  ASSERT_EQ(Variant.Sections.size(), Image.Sections.size());
  bool CodeDiffers = false;
  for (size_t i = 0; i < Image.Sections.size(); i++) {
    const pecheck::Section &Mine = Image.Sections[i], &Theirs = Variant.Sections[i];
    SCOPED_TRACE(Mine.Name);
    EXPECT_EQ(Theirs.Name, Mine.Name);
    EXPECT_EQ(Theirs.VirtualAddress, Mine.VirtualAddress);
    // Compares the bytes stored in the file, so a difference in raw size counts as a difference
    // too.
    auto Raw = [](const pecheck::Image &Of, const pecheck::Section &S) {
      return std::vector<uint8_t>(Of.Bytes.begin() + S.RawOffset,
                                  Of.Bytes.begin() + S.RawOffset + S.RawSize);
    };
    if (Mine.Executable()) {
      // One differing executable section is enough; the others may be equal.
      CodeDiffers = CodeDiffers || Raw(Image, Mine) != Raw(Variant, Theirs);
    } else {
      EXPECT_EQ(Raw(Variant, Theirs), Raw(Image, Mine));
    }
  }
  // Without this, a variant built with the setting unchanged would pass every comparison above.
  EXPECT_TRUE(CodeDiffers) << "the variant was built with the shipped window base";
}

}  // namespace
