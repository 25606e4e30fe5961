// The digest firmware measures of an image, before and after sbsign signs
// it; what changes it and what does not; the signatures read back; and the
// per-run signing key.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "eventlog/Algorithms.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/pecheck/PeCheck.h"
#include "tools/process/Process.h"
#include "tools/secureboot/ImageDigest.h"
#include "tools/secureboot/SignatureList.h"
#include "tools/secureboot/TestKey.h"

namespace {

namespace fs = std::filesystem;
namespace fv = ferncliff::fv;
using namespace ferncliff::secureboot;
using fv::Bytes;
using test::InCi;
using test::ReadBytes;
using test::WriteBytes;
using ::testing::HasSubstr;

const std::string kImages = FERNCLIFF_SOURCE_DIR "/build/image/";
const std::string kKernel = FERNCLIFF_SOURCE_DIR "/build/vm-cache/vmlinuz";
constexpr uint16_t kBanks[] = {eventlog::kAlgSha1, eventlog::kAlgSha256, eventlog::kAlgSha384,
                               eventlog::kAlgSha512};

// One key for the suite, and sbsign.
class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempFolder>("ferncliff-signing-");
    key_ = MakeTestKey(folder_->path().string(), "Ferncliff signing test");
  }
  static void TearDownTestSuite() { folder_.reset(); }
  void SetUp() override {
    sbsign_ = ferncliff::process::FindProgram("sbsign");
    if (!sbsign_.empty()) return;
    if (InCi()) {
      FAIL() << "sbsign is missing (Debian package sbsigntool; scripts/setup installs it)";
    }
    GTEST_SKIP() << "sbsign is missing (Debian package sbsigntool)";
  }
  Bytes Sign(const Bytes &image, const std::string &name) {
    std::string in = (folder_->path() / name).string(), out = in + ".signed";
    WriteBytes(in, image);
    SignImage(sbsign_, key_, in, out, folder_->path().string());
    return ReadBytes(out);
  }
  static std::unique_ptr<test::TempFolder> folder_;
  static TestKey key_;
  std::string sbsign_;
};
std::unique_ptr<test::TempFolder> Signing::folder_;
TestKey Signing::key_;

class SignedImage : public Signing, public ::testing::WithParamInterface<const char *> {};

TEST_P(SignedImage, MeasuresAsTheUnsignedImageAndItsSignatureSignsThatDigest) {
  const std::string path = std::string(GetParam()) == "vmlinuz" ? kKernel : kImages + GetParam();
  const Bytes unsigned_image = ReadBytes(path);
  if (unsigned_image.empty() && path == kKernel && !InCi()) {
    GTEST_SKIP() << path << " is missing: scripts/setup fetches Debian's kernel";
  }
  ASSERT_FALSE(unsigned_image.empty()) << path << ": build the image preset, run scripts/setup";
  const std::vector<ImageSignature> before = ImageSignatures(unsigned_image);
  const Bytes signed_image = Sign(unsigned_image, GetParam());
  EXPECT_NE(signed_image, unsigned_image);
  for (uint16_t bank : kBanks) {
    EXPECT_EQ(ImageDigest(signed_image, bank), ImageDigest(unsigned_image, bank))
        << eventlog::BankName(bank);
  }
  std::vector<ImageSignature> after = ImageSignatures(signed_image);
  ASSERT_EQ(after.size(), before.size() + 1) << "sbsign adds one signature";
  for (const ImageSignature &signature : after) {
    // Debian's signature of its kernel too: another signer's digest agrees.
    EXPECT_EQ(signature.digest_algorithm, eventlog::kAlgSha256);
    EXPECT_EQ(signature.digest, ImageDigest(unsigned_image, eventlog::kAlgSha256))
        << signature.signer;
  }
  EXPECT_EQ(after.back().signer, "CN = Ferncliff signing test");
}

INSTANTIATE_TEST_SUITE_P(Images, SignedImage,
                         ::testing::Values("FerncliffMeasurement.efi", "FerncliffHarness.efi",
                                           "FerncliffHarnessDxe.efi", "FerncliffLoader.efi",
                                           "FerncliffCapture.efi", "vmlinuz"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// A signer pads an image to a multiple of 8 bytes before the certificate
// table, and the padding is part of the digest.
TEST_F(Signing, AnImageOfOddSizeMeasuresDifferentlyOnceSigned) {
  Bytes image = ReadBytes(kImages + "FerncliffMeasurement.efi");
  ASSERT_EQ(image.size() % 8, 0u);
  image.insert(image.end(), {1, 2, 3, 4});
  Bytes signed_image = Sign(image, "odd.efi");
  EXPECT_NE(ImageDigest(signed_image, eventlog::kAlgSha256),
            ImageDigest(image, eventlog::kAlgSha256));
  EXPECT_EQ(ImageSignatures(signed_image).back().digest,
            ImageDigest(signed_image, eventlog::kAlgSha256));
}

// What the digest covers, by one change to the driver image each.
struct Change {
  const char *name;
  std::function<void(const pecheck::Image &, Bytes &)> apply;
  bool digest_changes;
};

void PrintTo(const Change &change, std::ostream *out) { *out << change.name; }

class ChangedImage : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedImage, ChangesTheDigestOnlyOutsideTheExcludedFields) {
  Bytes image = ReadBytes(kImages + "FerncliffMeasurement.efi");
  ASSERT_FALSE(image.empty()) << "build the image preset first";
  pecheck::Image pe = pecheck::Parse(image);
  ASSERT_TRUE(pe.Valid()) << pe.Error;
  Bytes changed = image;
  GetParam().apply(pe, changed);
  ASSERT_NE(changed, image);
  for (uint16_t bank : kBanks) {
    EXPECT_EQ(ImageDigest(changed, bank) != ImageDigest(image, bank), GetParam().digest_changes)
        << eventlog::BankName(bank);
  }
}

size_t CertificateEntry(const pecheck::Image &pe) {
  return pe.OptionalHeader + pecheck::offset::kDataDirectories +
         pecheck::kSecurityDirectory * pecheck::offset::kDataDirectorySize;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedImage,
    ::testing::Values(
        Change{"Checksum",
               [](const pecheck::Image &pe, Bytes &b) {
                 pecheck::Write32(b, pe.OptionalHeader + 64, 0x1234);
               },
               false},
        Change{"CertificateTableAddress",
               [](const pecheck::Image &pe, Bytes &b) {
                 pecheck::Write32(b, CertificateEntry(pe), (uint32_t)b.size());
               },
               false},
        Change{"CertificateTableOfAppendedBytes",
               [](const pecheck::Image &pe, Bytes &b) {
                 pecheck::Write32(b, CertificateEntry(pe), (uint32_t)b.size());
                 pecheck::Write32(b, CertificateEntry(pe) + 4, 16);
                 b.insert(b.end(), 16, 0xA5);
               },
               false},
        Change{"TimeDateStamp",
               [](const pecheck::Image &pe, Bytes &b) {
                 b[pe.FileHeader + pecheck::offset::kTimeDateStamp] ^= 1;
               },
               true},
        Change{"EntryPointField",
               [](const pecheck::Image &pe, Bytes &b) {
                 b[pe.OptionalHeader + pecheck::offset::kAddressOfEntryPoint] ^= 1;
               },
               true},
        Change{"HeaderPadding",
               [](const pecheck::Image &pe, Bytes &b) { b[pe.SizeOfHeaders - 1] ^= 1; }, true},
        Change{"LastSectionByte",
               [](const pecheck::Image &pe, Bytes &b) {
                 const pecheck::Section &s = pe.Sections.back();
                 b[s.RawOffset + s.RawSize - 1] ^= 1;
               },
               true},
        Change{"AppendedBytes", [](const pecheck::Image &, Bytes &b) { b.insert(b.end(), 8, 0); },
               true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ImageDigest, RefusesWhatIsNoImage) {
  Bytes image = ReadBytes(kImages + "FerncliffMeasurement.efi");
  ASSERT_FALSE(image.empty());
  pecheck::Image pe = pecheck::Parse(image);
  Bytes outside = image;
  pecheck::Write32(outside, CertificateEntry(pe), (uint32_t)image.size() - 8);
  pecheck::Write32(outside, CertificateEntry(pe) + 4, 64);
  Bytes short_headers = image;
  pecheck::Write32(short_headers, pe.OptionalHeader + pecheck::offset::kSizeOfHeaders,
                   (uint32_t)CertificateEntry(pe));
  struct {
    Bytes bytes;
    const char *reason;
  } cases[] = {{Bytes(512, 0x4D), "not a PE32+ image"},
               {Bytes(image.begin(), image.begin() + 300), "not a PE32+ image"},
               {outside, "lies outside the file"},
               {short_headers, "ends inside the data directories"}};
  for (const auto &each : cases) {
    try {
      ImageDigest(each.bytes, eventlog::kAlgSha256);
      ADD_FAILURE() << "digest of a non-image";
    } catch (const fv::Refused &refused) {
      EXPECT_THAT(refused.what(), HasSubstr(each.reason));
    }
  }
}

TEST(TestKey, IsFreshEachTimeAndOnlyItsOwnerReadsIt) {
  test::TempFolder first("ferncliff-key-"), second("ferncliff-key-");
  TestKey a = MakeTestKey(first.path().string(), "Ferncliff run A");
  TestKey b = MakeTestKey(second.path().string(), "Ferncliff run A");
  EXPECT_NE(a.certificate, b.certificate);
  EXPECT_NE(test::Read(a.key_file), test::Read(b.key_file));
  EXPECT_THAT(test::Read(a.key_file), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_THAT(test::Read(a.certificate_file), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(fs::status(a.key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(CertificateSubject(a.certificate), "CN = Ferncliff run A");
  // A second key does not replace the first.
  EXPECT_THROW(MakeTestKey(first.path().string(), "Ferncliff run B"), std::runtime_error);
}

TEST(TestKey, GoesOnlyIntoAPrivateFolder) {
  test::TempFolder folder("ferncliff-key-");
  chmod(folder.path().c_str(), 0755);
  try {
    MakeTestKey(folder.path().string(), "Ferncliff");
    ADD_FAILURE() << "a key in a folder others can read";
  } catch (const std::runtime_error &error) {
    EXPECT_THAT(error.what(), HasSubstr("is not a private folder"));
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
