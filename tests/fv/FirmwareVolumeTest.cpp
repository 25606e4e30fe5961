// The driver as a firmware file and the firmware-volume tool: the layout of
// build/image/FerncliffMeasurement.ffs byte for byte; Debian's OVMF opened,
// rebuilt and given new files, with UEFIExtract (Debian uefitool-cli) as an
// independent reader of what was written; and everything the tool refuses.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tools/fv/Lzma.h"
#include "tools/fv/Volume.h"

namespace {

namespace fs = std::filesystem;
using namespace ferncliff::fv;

const std::string kImageFolder = FERNCLIFF_SOURCE_DIR "/build/image";
const std::string kOvmf = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string kOvmf2M = "/usr/share/OVMF/OVMF_CODE.fd";
constexpr const char *kFileGuid = "B84E231E-630E-44BE-90A6-B6EF0EE00572";

Bytes Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

Bytes Ucs2(const std::string &text) {
  Bytes wide;
  for (char c : text) wide.insert(wide.end(), {(uint8_t)c, 0});
  wide.insert(wide.end(), {0, 0});
  return wide;
}

Guid FromEfi(const EFI_GUID &guid) { return Guid::At(reinterpret_cast<const uint8_t *>(&guid)); }

Bytes Body(const Bytes &file, const SectionView &s) {
  return Bytes(file.begin() + (ptrdiff_t)(s.offset + s.header),
               file.begin() + (ptrdiff_t)(s.offset + s.size));
}

// The driver's FFS file, as the image build wrote it, for both the shipped
// image and the variant with q35's configuration window.
class DriverFfs : public ::testing::TestWithParam<const char *> {};

TEST_P(DriverFfs, IsTheDocumentedDxeDriverFile) {
  const std::string folder = kImageFolder + GetParam();
  Bytes ffs = Read(folder + "/FerncliffMeasurement.ffs");
  ASSERT_GE(ffs.size(), kFileHeaderSize) << "build the image preset first";
  EXPECT_EQ(Guid::At(ffs.data()).Text(), kFileGuid);
  EXPECT_EQ(ffs[18], kFileTypeDriver);
  EXPECT_EQ(ffs[19], 0) << "no attributes: no alignment, no large file, checksum not computed";
  EXPECT_EQ(Read24(ffs.data() + 20), ffs.size());
  EXPECT_EQ((uint8_t)(Sum8(ffs.data(), kFileHeaderSize) - ffs[17] - ffs[23]), 0)
      << "header checksum";
  EXPECT_EQ(ffs[17], kFileChecksumNotComputed);
  EXPECT_EQ(ffs[23], kFileStateValid);

  std::vector<SectionView> sections = ParseSections(ffs, kFileHeaderSize, ffs.size());
  ASSERT_EQ(sections.size(), 4u);
  std::vector<uint8_t> types;
  for (const SectionView &s : sections) {
    types.push_back(s.type);
    EXPECT_EQ(s.offset % 4, 0u);
  }
  EXPECT_THAT(types, ::testing::ElementsAre(kSectionDxeDepex, kSectionPe32, kSectionUserInterface,
                                            kSectionVersion));

  // PUSH CSR access, PUSH system info, AND, PUSH PCD, AND, END: the
  // protocols the constructors look up, under the driver's own GUIDs.
  Bytes depex;
  auto push = [&depex](const EFI_GUID &guid) {
    depex.push_back(kDepexPush);
    Guid g = FromEfi(guid);
    depex.insert(depex.end(), g.bytes, g.bytes + 16);
  };
  push(gCsrAccessProtocolGuid);
  push(gSystemInfoProtocolGuid);
  depex.push_back(kDepexAnd);
  push(gEfiPcdProtocolGuid);
  depex.push_back(kDepexAnd);
  depex.push_back(kDepexEnd);
  EXPECT_EQ(Body(ffs, sections[0]), depex);
  EXPECT_EQ(Body(ffs, sections[1]), Read(folder + "/FerncliffMeasurement.efi"));
  EXPECT_EQ(Body(ffs, sections[2]), Ucs2("FerncliffMeasurement"));
  Bytes version = {0, 0};  // build number 0
  Bytes text = Ucs2("1.0");
  version.insert(version.end(), text.begin(), text.end());
  EXPECT_EQ(Body(ffs, sections[3]), version);
}

INSTANTIATE_TEST_SUITE_P(Images, DriverFfs, ::testing::Values("", "/q35"), [](const auto &info) {
  return std::string(info.param).empty() ? "Shipped" : "Q35Window";
});

// UEFIExtract's report of an image: its rows, and whatever it complained of.
struct Extracted {
  std::vector<std::vector<std::string>> rows;  // type, subtype, base, size, crc, name
  std::string complaints;
};

class FirmwareImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/ferncliff-fv-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    work_ = folder;
    ovmf_ = Read(kOvmf);
    ASSERT_FALSE(ovmf_.empty()) << kOvmf << " is missing (Debian package ovmf)";
  }
  void TearDown() override { fs::remove_all(work_); }

  // Missing UEFIExtract skips on a developer's machine and fails in CI.
  bool HaveUefiExtract() {
    if (std::system("command -v UEFIExtract >/dev/null 2>&1") == 0) return true;
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {
      ADD_FAILURE() << "UEFIExtract is missing (Debian package uefitool-cli)";
    }
    return false;
  }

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
        size_t from = column.find_first_not_of(' '), to = column.find_last_not_of(' ');
        columns.push_back(from == std::string::npos ? "" : column.substr(from, to - from + 1));
      }
      // A file's name column goes on with " | " and its UI name.
      while (columns.size() > 6) {
        columns[columns.size() - 2] += " | " + columns.back();
        columns.pop_back();
      }
      result.rows.push_back(columns);
    }
    return result;
  }

  fs::path work_;
  Bytes ovmf_;
};

TEST_F(FirmwareImageTest, ARoundTripThatChangesNothingReadsTheSame) {
  FirmwareImage original = FirmwareImage::Open(ovmf_);
  Bytes rebuilt = original.Rebuild();
  ASSERT_EQ(rebuilt.size(), ovmf_.size());
  FirmwareImage reopened = FirmwareImage::Open(rebuilt);
  EXPECT_EQ(reopened.DxeVolume(), original.DxeVolume());
  // The listing's lines for the outer volume and the compressed file carry
  // their new sizes; every other line is the same.
  auto inner = [](const std::string &listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("volume 0x0 ", 0) != 0 && line.find(" volume-image ") == std::string::npos)
        lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(inner(reopened.Listing()), inner(original.Listing()));
  EXPECT_EQ(reopened.Rebuild(), rebuilt) << "recompression is deterministic";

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
      EXPECT_EQ(got, want);
    } else {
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
  VolumeView before = firmware.Dxe();
  size_t at = firmware.Insert(ffs);
  EXPECT_EQ(at, before.free_offset);
  EXPECT_EQ(at % kFileAlignment, 0u);
  Bytes rebuilt = firmware.Rebuild();

  FirmwareImage reopened = FirmwareImage::Open(rebuilt);
  VolumeView after = reopened.Dxe();
  ASSERT_EQ(after.files.size(), before.files.size() + 1);
  const FileView &file = after.files.back();
  EXPECT_EQ(file.name.Text(), kFileGuid);
  EXPECT_EQ(file.offset, at);
  EXPECT_EQ(file.ui, "FerncliffMeasurement");
  Bytes volume = reopened.DxeVolume();
  EXPECT_EQ(Bytes(volume.begin() + (ptrdiff_t)at, volume.begin() + (ptrdiff_t)(at + ffs.size())),
            ffs);
  EXPECT_EQ(after.free_offset, AlignUp(at + ffs.size(), kFileAlignment));
  EXPECT_EQ(after.length, before.length) << "the volume header is left as it was";
  for (size_t i = 0; i < before.files.size(); i++) {
    EXPECT_EQ(after.files[i].offset, before.files[i].offset);
  }

  if (!HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is missing (Debian package uefitool-cli)";
  Extracted seen = Extract(rebuilt, "inserted.fd");
  EXPECT_EQ(seen.complaints, "");
  size_t row = 0;
  while (row < seen.rows.size() && seen.rows[row][5].find(kFileGuid) == std::string::npos) row++;
  ASSERT_LT(row + 4, seen.rows.size()) << "UEFIExtract does not list the file";
  EXPECT_EQ(seen.rows[row][1], "DXE driver");
  EXPECT_THAT(seen.rows[row][5], ::testing::EndsWith("| FerncliffMeasurement"));
  std::vector<std::string> sections;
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
         ffs[19] = 0x08;
         ffs[16] = 0;
         ffs[16] = (uint8_t)(0x100 - (uint8_t)(Sum8(ffs.data(), 24) - ffs[17] - ffs[23]));
       },
       "alignment"},
      {"a file larger than the free space",
       [](Bytes &, Bytes &ffs) {
         ffs = FfsFile(Guid::Parse("0F0F0F0F-0000-4000-8000-000000000001"), kFileTypeFreeform,
                       {Section(kSectionRaw, Bytes(8u << 20, 0x11))});
       },
       "free"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = ovmf_, ffs = driver;
    c.spoil(image, ffs);
    try {
      FirmwareImage firmware = FirmwareImage::Open(image);
      firmware.Insert(ffs);
      firmware.Rebuild();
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

TEST_F(FirmwareImageTest, TheToolExitsWithTwoOnARefusal) {
  Bytes ffs = Read(kImageFolder + "/FerncliffMeasurement.ffs");
  ASSERT_FALSE(ffs.empty()) << "build the image preset first";
  ffs[16] ^= 1;
  Write(work_ / "bad.ffs", ffs);
  std::string command = FERNCLIFF_BINARY_DIR "/bin/ferncliff-fv insert " + kOvmf + " '" +
                        (work_ / "out.fd").string() + "' '" + (work_ / "bad.ffs").string() +
                        "' > '" + (work_ / "out.txt").string() + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream out(work_ / "out.txt");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(out), {}),
              ::testing::HasSubstr("wrong header checksum"));
  EXPECT_FALSE(fs::exists(work_ / "out.fd"));
}

TEST(Lzma, WritesTheHeaderFirmwareReadsAndDecodesItsOwnOutput) {
  Bytes data;
  for (unsigned i = 0; i < 200000; i++) data.push_back((uint8_t)(i * 7 / 13));
  Bytes packed = LzmaCompress(data);
  ASSERT_GT(packed.size(), 13u);
  EXPECT_EQ(packed[0], 0x5D);
  EXPECT_EQ(Read32(packed.data() + 1), 16u << 20);
  EXPECT_EQ(Read64(packed.data() + 5), data.size()) << "the real size, not 'unknown'";
  EXPECT_EQ(LzmaDecompress(packed.data(), packed.size()), data);
  EXPECT_EQ(LzmaCompress(data), packed);
  Bytes unknown = packed;
  Write64(unknown.data() + 5, UINT64_MAX);
  EXPECT_THROW(LzmaDecompress(unknown.data(), unknown.size()), Refused);
  Bytes cut(packed.begin(), packed.begin() + (ptrdiff_t)packed.size() / 2);
  EXPECT_THROW(LzmaDecompress(cut.data(), cut.size()), Refused);
}

}  // namespace
