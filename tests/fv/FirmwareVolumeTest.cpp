// The driver as a firmware file and the firmware-volume tool: the layout of
// build/image/FerncliffMeasurement.ffs byte for byte; Debian's OVMF opened,
// rebuilt and given new files, with UEFIExtract (Debian uefitool-cli) as an
// independent reader of what was written; and everything the tool refuses.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <Protocol/Pcd.h>
#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "tests/support/Command.h"
#include "tools/fv/Lzma.h"
#include "tools/fv/Volume.h"

namespace {

namespace fs = std::filesystem;
using namespace ferncliff::fv;

const std::string kImageFolder = FERNCLIFF_SOURCE_DIR "/build/image";
const std::string kOvmf = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string kOvmf2M = "/usr/share/OVMF/OVMF_CODE.fd";
// The driver's file name. The tests look for it both in the built file and in what the readers
// report.
constexpr const char *kFileGuid = "B84E231E-630E-44BE-90A6-B6EF0EE00572";

// A file that is missing or cannot be opened gives empty bytes and no error, so callers that
// depend on a file assert on its size first.
Bytes Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream closes when the function returns, so a tool started afterwards finds the bytes in the
// file.
void Write(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// Each character becomes two bytes with a zero high byte, and a two-byte terminator ends the text:
// "1.0" gives 31 00 2E 00 30 00 00 00. This holds for ASCII text, which is what the tests pass.
Bytes Ucs2(const std::string &text) {
  Bytes wide;
  for (char c : text) wide.insert(wide.end(), {(uint8_t)c, 0});
  wide.insert(wide.end(), {0, 0});
  return wide;
}

// Takes the structure's bytes as they lie in memory, which on a little-endian machine is the order
// a GUID has in a firmware file.
Guid FromEfi(const EFI_GUID &guid) { return Guid::At(reinterpret_cast<const uint8_t *>(&guid)); }

// A section's size includes its header, so the contents run from offset + header to offset + size,
// without the padding before the next section.
Bytes Body(const Bytes &file, const SectionView &s) {
  return Bytes(file.begin() + (ptrdiff_t)(s.offset + s.header),
               file.begin() + (ptrdiff_t)(s.offset + s.size));
}

// Where the LZMA header of the compressed DXE volume begins in `image`: in
// the GUID-defined section of the outer volume's volume-image file, at the
// data offset the section states.
size_t LzmaHeaderOffset(const Bytes &image) {
  // The file starts at 0x78 and its header is 24 bytes, which puts the section at 0x90. The data
  // offset follows the 4-byte section header and the 16-byte GUID, at 0xA4, and counts from the
  // start of the section.
  constexpr size_t kFile = 0x78, kSection = kFile + kFileHeaderSize;
  return kSection + Read16(image.data() + kSection + 4 + 16);
}

// The tool runs with its address space bounded to 1 GB, so that what it
// reserves on a crafted header shows; under AddressSanitizer, which
// reserves terabytes of shadow memory, it runs without the bound.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNCLIFF_ASAN 1
#endif
#endif
#ifdef FERNCLIFF_ASAN
const std::string kMemoryBound = "";
#else
// The shell's limit is in kilobytes. Placed before the command in the same shell line, it holds
// for the tool started there.
const std::string kMemoryBound = "ulimit -v 1000000; ";
#endif

// The driver's FFS file, as the image build wrote it, for both the shipped
// image and the variant with q35's configuration window.
class DriverFfs : public ::testing::TestWithParam<const char *> {};

TEST_P(DriverFfs, IsTheDocumentedDxeDriverFile) {
  // The parameter is the subfolder: none for the shipped image, "/q35" for the variant.
  const std::string folder = kImageFolder + GetParam();
  Bytes ffs = Read(folder + "/FerncliffMeasurement.ffs");
  // Asserted before the header bytes are indexed, since a missing file reads as empty.
  ASSERT_GE(ffs.size(), kFileHeaderSize) << "build the image preset first";
  EXPECT_EQ(Guid::At(ffs.data()).Text(), kFileGuid);
  EXPECT_EQ(ffs[18], kFileTypeDriver);
  EXPECT_EQ(ffs[19], 0) << "no attributes: no alignment, no large file, checksum not computed";
  // The size field is the three bytes at 20 and covers the header as well as the sections.
  EXPECT_EQ(Read24(ffs.data() + 20), ffs.size());
  // The header checksum at 16 makes the header sum to 0 modulo 256, with the file checksum (17)
  // and the state (23) counted as zero. Both are subtracted here because they are not zero in the
  // file.
  EXPECT_EQ((uint8_t)(Sum8(ffs.data(), kFileHeaderSize) - ffs[17] - ffs[23]), 0)
      << "header checksum";
  EXPECT_EQ(ffs[17], kFileChecksumNotComputed);
  EXPECT_EQ(ffs[23], kFileStateValid);

  std::vector<SectionView> sections = ParseSections(ffs, kFileHeaderSize, ffs.size());
  ASSERT_EQ(sections.size(), 4u);
  std::vector<uint8_t> types;
  for (const SectionView &s : sections) {
    types.push_back(s.type);
    // Sections start on 4-byte boundaries, counted from the start of the file.
    EXPECT_EQ(s.offset % 4, 0u);
  }
  EXPECT_THAT(types, ::testing::ElementsAre(kSectionDxeDepex, kSectionPe32, kSectionUserInterface,
                                            kSectionVersion));

  // PUSH CSR access, PUSH system info, AND, PUSH PCD, AND, END: the
  // protocols the constructors look up, under the driver's own GUIDs.
  Bytes depex;
  // One PUSH is the opcode and the 16 bytes of the GUID, 17 bytes in all.
  auto push = [&depex](const EFI_GUID &guid) {
    depex.push_back(kDepexPush);
    Guid g = FromEfi(guid);
    depex.insert(depex.end(), g.bytes, g.bytes + 16);
  };
  push(gCsrAccessProtocolGuid);
  push(gSystemInfoProtocolGuid);
  // The expression is in postfix order: an AND takes the two results before it. It therefore reads
  // as (CSR access AND system info) AND PCD, 54 bytes with the END.
  depex.push_back(kDepexAnd);
  push(gEfiPcdProtocolGuid);
  depex.push_back(kDepexAnd);
  depex.push_back(kDepexEnd);
  EXPECT_EQ(Body(ffs, sections[0]), depex);
  // The PE32 section must hold the very bytes of the .efi file beside it, so packing it changes
  // nothing.
  EXPECT_EQ(Body(ffs, sections[1]), Read(folder + "/FerncliffMeasurement.efi"));
  EXPECT_EQ(Body(ffs, sections[2]), Ucs2("FerncliffMeasurement"));
  // A version section starts with a 16-bit build number, before the text.
  Bytes version = {0, 0};  // build number 0
  Bytes text = Ucs2("1.0");
  version.insert(version.end(), text.begin(), text.end());
  EXPECT_EQ(Body(ffs, sections[3]), version);
}

// The names are chosen here because neither an empty parameter nor a slash can be part of a test
// name.
INSTANTIATE_TEST_SUITE_P(Images, DriverFfs, ::testing::Values("", "/q35"), [](const auto &info) {
  return std::string(info.param).empty() ? "Shipped" : "Q35Window";
});

// UEFIExtract's report of an image: its rows, and whatever it complained of.
struct Extracted {
  // Extract gives back six trimmed columns for a full row, and callers index them by number: 2 is
  // the base, 5 the name.
  std::vector<std::vector<std::string>> rows;  // type, subtype, base, size, crc, name
  std::string complaints;
};

class FirmwareImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/ferncliff-fv-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    work_ = folder;
    ovmf_ = Read(kOvmf);
    ASSERT_FALSE(ovmf_.empty()) << kOvmf << " is missing (Debian package ovmf)";
  }
  void TearDown() override {
    // The unmount comes before the folder is removed, since a mount point cannot be deleted while
    // in use. MNT_DETACH detaches it even when something still has a file open there.
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    fs::remove_all(work_);
  }

  // Missing UEFIExtract skips on a developer's machine and fails in CI.
  bool HaveUefiExtract() {
    if (std::system("command -v UEFIExtract >/dev/null 2>&1") == 0) return true;
    if (test::InCi()) {
      // This failure does not end the test. The caller goes on to skip, but the recorded failure
      // still makes the test count as failed.
      ADD_FAILURE() << "UEFIExtract is missing (Debian package uefitool-cli)";
    }
    return false;
  }

  // The command changes to the work folder and names the image without a path, so that the report
  // is written there under the image's name. Whatever the tool prints, errors included, is kept as
  // the complaints.
  Extracted Extract(const Bytes &image, const std::string &name) {
    fs::path file = work_ / name;
    Write(file, image);
    std::string command = "cd '" + work_.string() + "' && UEFIExtract '" + name + "' report > '" +
                          name + ".out' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Extracted result;
    std::ifstream out(work_ / (name + ".out"));
    result.complaints.assign(std::istreambuf_iterator<char>(out), {});
    std::ifstream report(work_ / (name + ".report.txt"));
    std::string line;
    std::getline(report, line);  // column names
    while (std::getline(report, line)) {
      std::vector<std::string> columns;
      std::stringstream parts(line);
      std::string column;
      while (std::getline(parts, column, '|')) {
        // Trims the padding around a column. A blank one has no first non-space character and
        // becomes an empty string.
        size_t from = column.find_first_not_of(' '), to = column.find_last_not_of(' ');
        columns.push_back(from == std::string::npos ? "" : column.substr(from, to - from + 1));
      }
      // A file's name column goes on with " | " and its UI name.
      while (columns.size() > 6) {
        // Joins from the back until six columns are left, which keeps the order: a GUID in column
        // 5 and a UI name in column 6 become "GUID | name".
        columns[columns.size() - 2] += " | " + columns.back();
        columns.pop_back();
      }
      result.rows.push_back(columns);
    }
    return result;
  }

  fs::path work_;
  fs::path mounted_;  // a file system the test mounted in work_
  Bytes ovmf_;
};

TEST_F(FirmwareImageTest, ARoundTripThatChangesNothingReadsTheSame) {
  FirmwareImage original = FirmwareImage::Open(ovmf_);
  Bytes rebuilt = original.Rebuild();
  // The size must hold even if this compressor packs the volume differently; the difference goes
  // into free space inside the image.
  ASSERT_EQ(rebuilt.size(), ovmf_.size());
  FirmwareImage reopened = FirmwareImage::Open(rebuilt);
  EXPECT_EQ(reopened.DxeVolume(), original.DxeVolume());
  // The listing's lines for the outer volume and the compressed file carry
  // their new sizes; every other line is the same.
  auto inner = [](const std::string &listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 matches at the start of the line only, so this drops the outer
      // volume at 0x0. The second test drops the file that holds the compressed volume.
      if (line.rfind("volume 0x0 ", 0) != 0 && line.find(" volume-image ") == std::string::npos)
        lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(inner(reopened.Listing()), inner(original.Listing()));
  // Rebuilding the rebuilt image must give the same bytes, so the output depends on the contents
  // and not on how they were packed before.
  EXPECT_EQ(reopened.Rebuild(), rebuilt) << "recompression is deterministic";

  // Placed after the checks that need no outside tool, so those have run even where the test then
  // skips.
  if (!HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is missing (Debian package uefitool-cli)";
  Extracted before = Extract(ovmf_, "original.fd"), after = Extract(rebuilt, "rebuilt.fd");
  EXPECT_EQ(after.complaints, "");
  ASSERT_EQ(after.rows.size(), before.rows.size());
  for (size_t i = 0; i < before.rows.size(); i++) {
    SCOPED_TRACE(i);
    const auto &want = before.rows[i], &got = after.rows[i];
    ASSERT_EQ(got.size(), 6u);
    // Everything in the compressed section (no base in the image) is the
    // same to the byte; outside it only the compressed section, the files
    // and volume around it and the free space after it may change size.
    if (want[2] == "N/A") {
      // The whole row is compared here, size and CRC included.
      EXPECT_EQ(got, want);
    } else {
      // Outside the compressed section, type, subtype and name must agree; base, size and CRC are
      // left out because repacking may change them.
      EXPECT_EQ(got[0], want[0]);
      EXPECT_EQ(got[1], want[1]);
      EXPECT_EQ(got[5], want[5]);
    }
  }
}

TEST_F(FirmwareImageTest, AnInsertedFileIsFoundWhereTheFreeSpaceBegan) {
  Bytes ffs = Read(kImageFolder + "/FerncliffMeasurement.ffs");
  ASSERT_FALSE(ffs.empty()) << "build the image preset first";
  FirmwareImage firmware = FirmwareImage::Open(ovmf_);
  // Taken before the insertion, as the reference for where free space began, how long the volume
  // is and where the existing files lie.
  VolumeView before = firmware.Dxe();
  size_t at = firmware.Insert(ffs);
  EXPECT_EQ(at, before.free_offset);
  EXPECT_EQ(at % kFileAlignment, 0u);
  Bytes rebuilt = firmware.Rebuild();

  FirmwareImage reopened = FirmwareImage::Open(rebuilt);
  VolumeView after = reopened.Dxe();
  ASSERT_EQ(after.files.size(), before.files.size() + 1);
  // An inserted file goes behind the existing ones, so it is the last in the list.
  const FileView &file = after.files.back();
  EXPECT_EQ(file.name.Text(), kFileGuid);
  EXPECT_EQ(file.offset, at);
  EXPECT_EQ(file.ui, "FerncliffMeasurement");
  Bytes volume = reopened.DxeVolume();
  // The bytes in the volume must equal the file as built, so insertion may not touch its header,
  // checksums or state.
  EXPECT_EQ(Bytes(volume.begin() + (ptrdiff_t)at, volume.begin() + (ptrdiff_t)(at + ffs.size())),
            ffs);
  // Free space starts again at the next file boundary, not directly after the file's last byte.
  EXPECT_EQ(after.free_offset, AlignUp(at + ffs.size(), kFileAlignment));
  EXPECT_EQ(after.length, before.length) << "the volume header is left as it was";
  // The files that were there before must not move.
  for (size_t i = 0; i < before.files.size(); i++) {
    EXPECT_EQ(after.files[i].offset, before.files[i].offset);
  }

  if (!HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is missing (Debian package uefitool-cli)";
  Extracted seen = Extract(rebuilt, "inserted.fd");
  EXPECT_EQ(seen.complaints, "");
  size_t row = 0;
  while (row < seen.rows.size() && seen.rows[row][5].find(kFileGuid) == std::string::npos) row++;
  // Covers both a GUID that was not found, where row equals the row count, and a list too short
  // for the four section rows read below.
  ASSERT_LT(row + 4, seen.rows.size()) << "UEFIExtract does not list the file";
  EXPECT_EQ(seen.rows[row][1], "DXE driver");
  EXPECT_THAT(seen.rows[row][5], ::testing::EndsWith("| FerncliffMeasurement"));
  std::vector<std::string> sections;
  // The rows after a file are its sections, in the order they have in the file.
  for (size_t i = row + 1; i <= row + 4; i++) sections.push_back(seen.rows[i][1]);
  EXPECT_THAT(sections, ::testing::ElementsAre("DXE dependency", "PE32 image", "UI", "Version"));
}

TEST_F(FirmwareImageTest, TheSmallerImageTakesTheFileToo) {
  Bytes small = Read(kOvmf2M);
  ASSERT_FALSE(small.empty()) << kOvmf2M << " is missing (Debian package ovmf)";
  FirmwareImage firmware = FirmwareImage::Open(small);
  firmware.Insert(Read(kImageFolder + "/FerncliffMeasurement.ffs"));
  FirmwareImage reopened = FirmwareImage::Open(firmware.Rebuild());
  EXPECT_EQ(reopened.Dxe().files.back().name.Text(), kFileGuid);
}

TEST_F(FirmwareImageTest, RefusesWhatItDoesNotUnderstandOrCannotFit) {
  Bytes driver = Read(kImageFolder + "/FerncliffMeasurement.ffs");
  ASSERT_FALSE(driver.empty()) << "build the image preset first";
  struct Case {
    const char *what;
    // Receives copies of a good image and a good file and changes one of them in place, so a case
    // differs from an accepted insertion in that one respect.
    std::function<void(Bytes &image, Bytes &ffs)> spoil;
    const char *message;
  };
  const Case cases[] = {
      {"no volume at all", [](Bytes &image, Bytes &) { image.assign(4096, 0x5A); },
       "does not begin with a firmware volume"},
      {"a volume header checksum off by one", [](Bytes &image, Bytes &) { image[50] ^= 1; },
       "wrong header checksum"},
      {"the image cut inside its first volume",
       [](Bytes &image, Bytes &) { image.resize(0x100000); }, "length"},
      {"bytes after the last volume",
       [](Bytes &image, Bytes &) { image.insert(image.end(), 4096, 0); }, "no firmware volume"},
      {"an FFS header checksum off by one", [](Bytes &, Bytes &ffs) { ffs[16] ^= 1; },
       "wrong header checksum"},
      {"an FFS file longer than it says", [](Bytes &, Bytes &ffs) { ffs.insert(ffs.end(), 8, 0); },
       "says"},
      {"an FFS file asking for data alignment",
       [](Bytes &, Bytes &ffs) {
         // Changing the attributes spoils the header checksum, so it is computed again; otherwise
         // the file would be refused for its checksum and the alignment rule would go untested.
         ffs[19] = 0x08;
         ffs[16] = 0;
         // The checksum byte was set to zero first, so the sum covers the other bytes, less the
         // two that do not count; its complement to 256 brings the total to 0.
         ffs[16] = (uint8_t)(0x100 - (uint8_t)(Sum8(ffs.data(), 24) - ffs[17] - ffs[23]));
       },
       "alignment"},
      {"a file larger than the free space",
       [](Bytes &, Bytes &ffs) {
         // 8 MiB of raw data under a name of its own, so that room is the reason for the refusal
         // and not a repeated name.
         ffs = FfsFile(Guid::Parse("0F0F0F0F-0000-4000-8000-000000000001"), kFileTypeFreeform,
                       {Section(kSectionRaw, Bytes(8u << 20, 0x11))});
       },
       "free"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = ovmf_, ffs = driver;
    c.spoil(image, ffs);
    // The refusal may come from any of the three steps: a bad image stops at Open, a bad file
    // later. The message says whether it was the right one.
    try {
      FirmwareImage firmware = FirmwareImage::Open(image);
      firmware.Insert(ffs);
      firmware.Rebuild();
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Refused &refused) {
      EXPECT_THAT(refused.what(), ::testing::HasSubstr(c.message));
    }
  }
  // The same name twice.
  FirmwareImage firmware = FirmwareImage::Open(ovmf_);
  firmware.Insert(driver);
  EXPECT_THROW(firmware.Insert(driver), Refused);
}

// Bit flips anywhere in the image's structure: the reader refuses with a
// reason or reads what is left; nothing else escapes it, and under the
// sanitizers it reads nothing it should not.
TEST_F(FirmwareImageTest, BitFlipsAreRefusedOrRead) {
  // Taken from the unchanged image, because a flip may hit the very field this is computed from.
  const size_t lzma = LzmaHeaderOffset(ovmf_);
  // The offsets touch the volume header, the first file's header, its section header and the LZMA
  // header: its properties byte, both ends of its 8-byte size at 5 to 12, and the stream from 13
  // on. 0x348000 is the length of the first volume, so the entry at +0x20 lies behind it.
  std::vector<size_t> offsets = {0x10,
                                 0x20,
                                 0x28,
                                 0x30,
                                 0x34,
                                 0x37,
                                 0x48,
                                 0x78,
                                 0x88,
                                 0x8C,
                                 0x92,
                                 0xA8,
                                 lzma,
                                 lzma + 5,
                                 lzma + 12,
                                 lzma + 13,
                                 lzma + 0x1000,
                                 lzma + 0x100000,
                                 0x348000 + 0x20,
                                 ovmf_.size() - 1};
  for (size_t offset : offsets) {
    for (uint8_t bit : {0x01, 0x80}) {
      // The plus sign turns the uint8_t into an int, so that it prints as a number and not as a
      // character.
      SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << offset << " bit 0x" << +bit);
      Bytes image = ovmf_;
      image[offset] ^= bit;
      try {
        // Either outcome passes, but an image that opens must also have a listing and a volume. An
        // exception other than Refused is not caught and fails the test.
        FirmwareImage firmware = FirmwareImage::Open(image);
        EXPECT_FALSE(firmware.Listing().empty());
        EXPECT_FALSE(firmware.DxeVolume().empty());
      } catch (const Refused &refused) {
        EXPECT_STRNE(refused.what(), "");
      }
    }
  }
}

// ferncliff-fv on what a user or an attacker hands it: every case ends with
// its message and the documented status, and a failed output leaves what was
// there (or nothing) and no temporary file.
struct HostileCase {
  const char *name;
  // Lays out the case in the folder; returns the tool's arguments.
  std::function<std::string(const fs::path &folder, const Bytes &ovmf, const Bytes &driver)>
      arrange;
  // In these cases 2 stands for input or arguments the tool refuses, 1 for a file that is missing
  // or an output that cannot be written, and 0 for an image it lists.
  int exit;
  const char *message;
};

// GoogleTest's hook for printing the parameter by its name.
void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

class HostileInput : public FirmwareImageTest, public ::testing::WithParamInterface<HostileCase> {};

// A file in the folder; its path, quoted for the shell.
std::string Put(const fs::path &folder, const std::string &name, const Bytes &bytes) {
  Write(folder / name, bytes);
  return "'" + (folder / name).string() + "'";
}

// Single quotes are enough here, as the paths come from the template in SetUp and the fixed names
// in the cases.
std::string Quoted(const fs::path &path) { return "'" + path.string() + "'"; }

TEST_P(HostileInput, EndsWithItsMessageAndStatus) {
  Bytes driver = Read(kImageFolder + "/FerncliffMeasurement.ffs");
  ASSERT_FALSE(driver.empty()) << "build the image preset first";
  // Runs before the command and puts its files in work_, which the checks below search.
  std::string args = GetParam().arrange(work_, ovmf_, driver);
  test::CommandResult run =
      test::RunCommand(kMemoryBound + FERNCLIFF_BINARY_DIR "/bin/ferncliff-fv " + args + " 2>&1");
  EXPECT_EQ(run.status, GetParam().exit) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr(GetParam().message));
  // The C++ runtime prints this when an exception leaves the program uncaught; a refusal has to be
  // reported by the tool itself.
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("terminate called")));
  // The insert cases name their output out.fd, so a refused insertion must not have created it.
  if (GetParam().exit != 0) EXPECT_FALSE(fs::exists(work_ / "out.fd")) << "no partial output";
  // Searched after successful runs too, and through subfolders: no file with ".tmp-" in its name
  // may be left.
  for (const auto &entry : fs::recursive_directory_iterator(work_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// The same image with the bytes at `offset` replaced.
Bytes Patched(Bytes image, size_t offset, std::initializer_list<uint8_t> bytes) {
  // The replacement has to fit in the image, since the copy does not extend it. The image is a
  // copy, so the caller's stays whole.
  std::copy(bytes.begin(), bytes.end(), image.begin() + (ptrdiff_t)offset);
  return image;
}

// The driver's FFS file as another file type, its header checksum redone.
Bytes OfType(Bytes ffs, uint8_t type) {
  // The type byte is covered by the header checksum. Without a new one the file would be refused
  // for that, before its type mattered.
  ffs[18] = type;
  ffs[16] = 0;
  ffs[16] = (uint8_t)(0x100 - (uint8_t)(Sum8(ffs.data(), kFileHeaderSize) - ffs[17] - ffs[23]));
  return ffs;
}

const std::string kList = "list ";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput,
    ::testing::
        Values(HostileCase{"AFolderAsTheImage",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             return kList + Quoted(folder);
                           },
                           2, "is a folder, not a file"},
               HostileCase{"AFolderAsTheFfsFile",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             fs::create_directory(folder / "ffs");
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    Quoted(folder / "ffs");
                           },
                           2, "is a folder, not a file"},
               HostileCase{"AFifoAsTheImage",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             // Opening a FIFO for reading waits for a writer, and there is none. A
                             // tool that opened it like a file would hang here.
                             mkfifo((folder / "fifo").c_str(), 0600);
                             return kList + Quoted(folder / "fifo");
                           },
                           2, "is not a regular file"},
               HostileCase{"AMissingImage",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             return kList + Quoted(folder / "none.fd");
                           },
                           1, "cannot be read: No such file or directory"},
               // Sparse: it takes no room on the disk.
               HostileCase{"AnImageLargerThanTheBound",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             std::ofstream(folder / "large.fd").close();
                             // 64 MiB and one byte, 67108865: the smallest size above the bound.
                             fs::resize_file(folder / "large.fd", (64u << 20) + 1);
                             return kList + Quoted(folder / "large.fd");
                           },
                           2, "67108865 bytes, more than the 67108864"},
               HostileCase{"AFileShorterThanAVolumeHeader",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             return kList +
                                    Put(folder, "tiny.fd", Bytes(ovmf.begin(), ovmf.begin() + 40));
                           },
                           2, "40 bytes long, shorter than a firmware volume's header"},
               HostileCase{
                   "ACutImage",
                   [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                     return kList +
                            Put(folder, "cut.fd", Bytes(ovmf.begin(), ovmf.begin() + 100000));
                   },
                   2,
                   "the image is cut short: the volume at 0x0 has a length of 0x348000, but the "
                   "file ends 0x186A0 bytes after its start"},
               HostileCase{"AFlipInTheVolumeHeader",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             Bytes image = ovmf;
                             image[50] ^= 1;
                             return kList + Put(folder, "flipped.fd", image);
                           },
                           2, "the volume at 0x0 has a wrong header checksum"},
               HostileCase{"AFlipInTheCompressedFilesHeader",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             Bytes image = ovmf;
                             // Byte 2 of the file's GUID: the name is part of the header that the
                             // checksum covers.
                             image[0x78 + 2] ^= 0x10;
                             return kList + Put(folder, "flipped.fd", image);
                           },
                           2, "the file at 0x78 has a wrong header checksum"},
               HostileCase{"AFlipInTheLzmaProperties",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             Bytes image = ovmf;
                             // A properties byte of 0x5D, the one this tool writes itself, would
                             // become 0xFD, or 253, above 224, the highest value the LZMA
                             // parameters can encode.
                             image[LzmaHeaderOffset(ovmf)] ^= 0xA0;
                             return kList + Put(folder, "flipped.fd", image);
                           },
                           2, "LZMA properties byte out of range"},
               // The header asks for a 4 GiB dictionary; the stream needs no more
               // than it decodes to, and the tool reserves no more.
               HostileCase{"AFourGibibyteDictionary",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             std::string image = Put(folder, "dictionary.fd",
                                                     Patched(ovmf, LzmaHeaderOffset(ovmf) + 1,
                                                             {0xFF, 0xFF, 0xFF, 0xFF}));
                             return kList + image;
                           },
                           0, "dxe+0xE0090"},
               HostileCase{"AStatedSizeAboveTheBound",
                           [](const fs::path &folder, const Bytes &ovmf, const Bytes &) {
                             // The size is little-endian, so these bytes read as 0x05000000,
                             // 83886080 bytes or 80 MiB.
                             return kList + Put(folder, "size.fd",
                                                Patched(ovmf, LzmaHeaderOffset(ovmf) + 5,
                                                        {0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0}));
                           },
                           2,
                           "LZMA data of 83886080 bytes, more than the 67108864 this tool decodes"},
               HostileCase{"AnFfsFileWithAWrongHeaderChecksum",
                           [](const fs::path &folder, const Bytes &, const Bytes &driver) {
                             Bytes ffs = driver;
                             ffs[16] ^= 1;
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    Put(folder, "bad.ffs", ffs);
                           },
                           2, "wrong header checksum"},
               HostileCase{"ASecondDxeCore",
                           [](const fs::path &folder, const Bytes &, const Bytes &driver) {
                             // OfType has redone the checksum, so the file is well formed and its
                             // type is what stands in the way.
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    Put(folder, "core.ffs", OfType(driver, kFileTypeDxeCore));
                           },
                           2, "is a dxe-core file; the image has its own"},
               HostileCase{"ASecondPeiCore",
                           [](const fs::path &folder, const Bytes &, const Bytes &driver) {
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    Put(folder, "core.ffs", OfType(driver, kFileTypePeiCore));
                           },
                           2, "is a pei-core file; the image has its own"},
               HostileCase{"TheSameFileTwice",
                           [](const fs::path &folder, const Bytes &, const Bytes &driver) {
                             // The first copy goes in and the second is refused within one run,
                             // and still no output may appear.
                             std::string ffs = Put(folder, "driver.ffs", driver);
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    ffs + " " + ffs;
                           },
                           2, "the image already has a file B84E231E-630E-44BE-90A6-B6EF0EE00572"},
               // A file of the DXE core's own name, but of another type.
               HostileCase{"ANameFromThePeiVolume",
                           [](const fs::path &folder, const Bytes &, const Bytes &driver) {
                             Bytes ffs = driver;
                             Guid core = Guid::Parse("52C05B14-0B98-496C-BC3B-04B50211D680");
                             // The name is the first 16 bytes of the header. OfType sets the type
                             // the driver already has, but its new checksum is needed because the
                             // name has changed.
                             std::copy(core.bytes, core.bytes + 16, ffs.begin());
                             return "insert " + kOvmf + " " + Quoted(folder / "out.fd") + " " +
                                    Put(folder, "renamed.ffs", OfType(ffs, kFileTypeDriver));
                           },
                           2, "already has a file 52C05B14-0B98-496C-BC3B-04B50211D680 (pei-core)"},
               HostileCase{"AFolderAsTheOutput",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             // The folder is called "out", so it does not meet the check that no
                             // out.fd exists.
                             fs::create_directory(folder / "out");
                             return "extract-dxe " + kOvmf + " " + Quoted(folder / "out");
                           },
                           1, "is a folder, not a file"},
               HostileCase{"AnEmptyOutputName",
                           [](const fs::path &, const Bytes &,
                              const Bytes &) { return "extract-dxe " + kOvmf + " ''"; },
                           2, "OUT: the file name is empty"},
               HostileCase{"AnOutputInAMissingFolder",
                           [](const fs::path &folder, const Bytes &, const Bytes &) {
                             return "extract-dxe " + kOvmf + " " +
                                    Quoted(folder / "none" / "out.fd");
                           },
                           1, "cannot be written"}),
    [](const auto &info) { return std::string(info.param.name); });

// A full disk: the write fails with the reason, and the file that was there
// keeps its bytes. The disk is a small tmpfs mounted in the test's folder.
TEST_F(FirmwareImageTest, AFullDiskLeavesTheOldOutputAsItWas) {
  const fs::path disk = work_ / "disk";
  fs::create_directory(disk);
  // Mounting needs privileges a normal test run may lack, so a failure here skips the test and
  // gives the reason.
  if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno)
                 << "); the full-disk case needs root";
  }
  // Set once the mount has succeeded, so TearDown unmounts it even if a check below fails.
  mounted_ = disk;
  // The old output takes 1 MiB of the 2 MiB, so the volume written beside it runs out of room.
  const Bytes old(1u << 20, 0x5A);
  Write(disk / "dxe.fv", old);
  test::CommandResult run = test::RunCommand(FERNCLIFF_BINARY_DIR "/bin/ferncliff-fv extract-dxe " +
                                             kOvmf + " " + Quoted(disk / "dxe.fv") + " 2>&1");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(Read(disk / "dxe.fv"), old);
  // Lists the whole disk: a partly written file left under any other name would be a second entry.
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(disk)) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("dxe.fv"));
}

TEST(Lzma, WritesTheHeaderFirmwareReadsAndDecodesItsOwnOutput) {
  Bytes data;
  for (unsigned i = 0; i < 200000; i++) data.push_back((uint8_t)(i * 7 / 13));
  Bytes packed = LzmaCompress(data);
  // 13 bytes is the LZMA header alone: one of properties, four of dictionary size, eight of
  // decoded size.
  ASSERT_GT(packed.size(), 13u);
  // The byte packs lc 3, lp 0 and pb 2 as (2 * 5 + 0) * 9 + 3 = 93, which is 0x5D.
  EXPECT_EQ(packed[0], 0x5D);
  EXPECT_EQ(Read32(packed.data() + 1), 16u << 20);
  EXPECT_EQ(Read64(packed.data() + 5), data.size()) << "the real size, not 'unknown'";
  EXPECT_EQ(LzmaDecompress(packed.data(), packed.size()), data);
  // The same input packs to the same bytes, which the image's repeatable rebuild rests on.
  EXPECT_EQ(LzmaCompress(data), packed);
  Bytes unknown = packed;
  // All ones in the size field mean "unknown" in this format. The tool refuses that, since it
  // checks the stated size against its bound.
  Write64(unknown.data() + 5, UINT64_MAX);
  EXPECT_THROW(LzmaDecompress(unknown.data(), unknown.size()), Refused);
  // Half of the stream cannot give the stated number of bytes, and a short result must not be
  // returned as if it were whole.
  Bytes cut(packed.begin(), packed.begin() + (ptrdiff_t)packed.size() / 2);
  EXPECT_THROW(LzmaDecompress(cut.data(), cut.size()), Refused);
  // A header's dictionary larger than the data: the data decodes.
  Bytes large = packed;
  Write32(large.data() + 1, 0xFFFFFFFF);
  EXPECT_EQ(LzmaDecompress(large.data(), large.size()), data);
  // Output beyond the bound is refused before anything is decoded.
  Bytes huge = packed;
  // One byte above the bound, the smallest size that has to be refused.
  Write64(huge.data() + 5, kLargestDecodedSize + 1);
  EXPECT_THROW(LzmaDecompress(huge.data(), huge.size()), Refused);
}

TEST(Lzma, ACompressionStopsWhenAsked) {
  // Large enough for the compressor to ask several times; the multiplication scatters the bytes so
  // the input is not one plain run.
  Bytes data(4u << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 2654435761u >> 13);
  int asked = 0;
  // The callback answers true at its third call, which ends the compression with Stopped. The
  // count staying at 3 shows that it is not asked again after that.
  EXPECT_THROW(LzmaCompress(data, [&asked] { return ++asked == 3; }), Stopped);
  EXPECT_EQ(asked, 3);
  asked = 0;
  // The count rises from zero, so the answer is false each time: the compression runs to its end
  // and the callback merely counts.
  Bytes packed = LzmaCompress(data, [&asked] { return ++asked < 0; });
  EXPECT_GT(asked, 3) << "asked between pieces of the input";
  EXPECT_EQ(packed, LzmaCompress(data)) << "the pieces change no byte";
}

}  // namespace
