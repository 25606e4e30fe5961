// The digest firmware measures of an image, before and after sbsign signs
// it; what changes it and what does not; overlapping sections, streamed
// and bounded; the signatures read back and checked, against sbverify's
// verdicts; and the per-run signing key.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "eventlog/Algorithms.h"
#include "tests/secureboot/Fixtures.h"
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
using ::testing::Not;

const std::string kImages = FERNCLIFF_SOURCE_DIR "/build/image/";
const std::string kKernel = FERNCLIFF_SOURCE_DIR "/build/vm-cache/vmlinuz";
const std::string kTool = FERNCLIFF_BINARY_DIR "/bin/ferncliff-secureboot";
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
        << signature.signer_subject;
    EXPECT_EQ(signature.verdict, Verdict::kVerified) << signature.why;
  }
  EXPECT_EQ(after.back().signer_subject, "CN = Ferncliff signing test");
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

using test::CertificateEntry;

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

// Sections apart, overlapping, at one offset, out of table order, of no raw
// data, and bytes after them: each section hashed where it lies, in file
// order, as the definition's one buffer holds them.
struct SectionTable {
  const char *name;
  std::vector<test::RawSection> sections;
  size_t data;
};

void PrintTo(const SectionTable &table, std::ostream *out) { *out << table.name; }

class SectionTables : public ::testing::TestWithParam<SectionTable> {};

TEST_P(SectionTables, AreHashedInPlaceAsTheDefinitionSays) {
  const Bytes image = test::MakeImage(GetParam().sections, GetParam().data);
  const Bytes reference = test::ReferenceBytes(image);
  // The ranges are views into the file; laid end to end they are the
  // definition's buffer.
  Bytes joined;
  for (const HashedRange &range : HashedRanges(image)) {
    ASSERT_LE(range.offset + range.size, image.size());
    joined.insert(joined.end(), image.begin() + (ptrdiff_t)range.offset,
                  image.begin() + (ptrdiff_t)(range.offset + range.size));
  }
  EXPECT_EQ(joined, reference);
  const std::vector<uint16_t> banks = {eventlog::kAlgSha1, eventlog::kAlgSha256,
                                       eventlog::kAlgSha384, eventlog::kAlgSha512,
                                       eventlog::kAlgSm3};
  const std::vector<Bytes> digests = ImageDigests(image, banks);
  ASSERT_EQ(digests.size(), banks.size());
  for (size_t i = 0; i < banks.size(); i++) {
    EXPECT_EQ(digests[i], eventlog::Hash(banks[i], reference.data(), reference.size()))
        << eventlog::BankName(banks[i]);
    EXPECT_EQ(ImageDigest(image, banks[i]), digests[i]) << eventlog::BankName(banks[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SectionTables,
    ::testing::Values(SectionTable{"Apart", {{0, 4096}, {4096, 4096}}, 10000},
                      SectionTable{"Overlapping",
                                   {{0, 4096}, {1024, 4096}, {0, 8192}, {4096, 512}, {1024, 4096}},
                                   8192},
                      SectionTable{"OutOfTableOrder", {{4096, 4096}, {0, 4096}, {8192, 0}}, 8192},
                      SectionTable{"NoSections", {}, 100}),
    [](const auto &info) { return std::string(info.param.name); });

// Overlapping sections can ask for the file many times over (65,535 of
// them, each over 64 KiB, for 4 GiB): refused before anything is hashed,
// with the figures; up to kMostRehashed past the file's size is hashed.
TEST(ImageDigest, RefusesSectionsThatAskForFarMoreThanTheFile) {
  const Bytes image = test::MakeImage(std::vector<test::RawSection>(65535, {0, 65536}), 65536);
  const size_t headers = image.size() - 65536;
  try {
    ImageDigest(image, eventlog::kAlgSha256);
    ADD_FAILURE() << "hashed 4 GiB";
  } catch (const fv::Refused &refused) {
    EXPECT_THAT(
        refused.what(),
        HasSubstr("its 65535 sections ask for " + std::to_string(headers - 12 + 65535ull * 65536) +
                  " bytes to be hashed from a " + std::to_string(image.size()) + "-byte file"));
  }
  // 4,097 sections of 64 KiB and one of 12 bytes come to the bound exactly.
  std::vector<test::RawSection> sections(4097, {0, 65536});
  sections.push_back({0, 12});
  const Bytes at_bound = test::MakeImage(sections, 65536);
  uint64_t hashed = 0;
  for (const HashedRange &range : HashedRanges(at_bound)) hashed += range.size;
  EXPECT_EQ(hashed, at_bound.size() + kMostRehashed);
  sections.back().size = 13;
  EXPECT_THROW(HashedRanges(test::MakeImage(sections, 65536)), fv::Refused);
}

// A section's name is the image's: quoted escaped in the message.
TEST(ImageDigest, QuotesASectionsNameEscaped) {
  const Bytes image = test::MakeImage({{0, 4096}}, 100, "\x1b[2J\xE2\x80\xAE");
  try {
    ImageDigest(image, eventlog::kAlgSha256);
    ADD_FAILURE() << "digest of an image whose section lies outside it";
  } catch (const fv::Refused &refused) {
    const std::string what = refused.what();
    EXPECT_THAT(what, HasSubstr("section 0 (\"\\x1b[2J\\u202e\", 4096 bytes at 512) lie "
                                "outside the file"));
    EXPECT_EQ(what.find('\x1b'), std::string::npos);
  }
}

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

Bytes Der(uint8_t tag, const Bytes &content) {
  Bytes out = {tag}, length;
  for (size_t n = content.size(); n > 0; n >>= 8) length.insert(length.begin(), (uint8_t)n);
  if (content.size() < 0x80) {
    out.push_back((uint8_t)content.size());
  } else {
    out.push_back((uint8_t)(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An Authenticode signature made with OpenSSL as sbsign makes one, of a
// digest in any algorithm: SpcIndirectDataContent of the image's type and
// a DigestInfo, signed attributes of its content type and messageDigest
// (of the content's octets), the signer's certificate carried.
Bytes MakeSignature(const TestKey &key, int digest_nid, const Bytes &digest) {
  const Bytes pe_image_data = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                               0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};
  unsigned char *oid = nullptr;
  const int oid_size = i2d_ASN1_OBJECT(OBJ_nid2obj(digest_nid), &oid);
  const Bytes algorithm = Der(0x30, Cat(Bytes(oid, oid + oid_size), {0x05, 0x00}));
  OPENSSL_free(oid);
  const Bytes inner = Cat(Der(0x30, pe_image_data), Der(0x30, Cat(algorithm, Der(0x04, digest))));
  const Bytes content = Der(0x30, inner);

  std::unique_ptr<BIO, int (*)(BIO *)> in(BIO_new_file(key.key_file.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> private_key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  const unsigned char *c = key.certificate.data();
  std::unique_ptr<X509, void (*)(X509 *)> certificate(
      d2i_X509(nullptr, &c, (long)key.certificate.size()), X509_free);
  Pkcs7Ptr pkcs7(PKCS7_new());
  PKCS7_set_type(pkcs7.get(), NID_pkcs7_signed);
  PKCS7_SIGNER_INFO *signer =
      PKCS7_add_signature(pkcs7.get(), certificate.get(), private_key.get(), EVP_sha256());
  PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                             OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1));
  PKCS7_add_certificate(pkcs7.get(), certificate.get());
  PKCS7_content_new(pkcs7.get(), NID_pkcs7_data);
  BIO *data = PKCS7_dataInit(pkcs7.get(), nullptr);
  BIO_write(data, inner.data(), (int)inner.size());
  EXPECT_EQ(PKCS7_dataFinal(pkcs7.get(), data), 1);
  BIO_free_all(data);
  PKCS7 *indirect = PKCS7_new();
  indirect->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  ASN1_STRING *sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set(sequence, content.data(), (int)content.size());
  indirect->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(indirect->d.other, V_ASN1_SEQUENCE, sequence);
  PKCS7_set_content(pkcs7.get(), indirect);
  unsigned char *der = nullptr;
  const int size = i2d_PKCS7(pkcs7.get(), &der);
  Bytes out(der, der + std::max(size, 0));
  OPENSSL_free(der);
  return out;
}

// The signature's bytes within the image: its SignerInfo's signature value
// found, one byte of it changed.
Bytes WithSignatureValueChanged(Bytes image) {
  const ImageSignature first = ImageSignatures(image).at(0);
  const unsigned char *p = first.pkcs7.data();
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, (long)first.pkcs7.size()));
  const ASN1_OCTET_STRING *value =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(pkcs7.get()), 0)->enc_digest;
  auto at = std::search(image.begin(), image.end(), value->data, value->data + value->length);
  EXPECT_NE(at, image.end());
  at[value->length / 2] ^= 0x01;
  return image;
}

Bytes Replaced(Bytes image, const Bytes &from, const Bytes &to) {
  auto at = std::search(image.begin(), image.end(), from.begin(), from.end());
  EXPECT_NE(at, image.end());
  std::copy(to.begin(), to.end(), at);
  return image;
}

// The driver image, signed and then changed or signed here, judged as
// sbverify judges it against the signer's own certificate (which is what
// "verified" means: the signature is that certificate's key's, over this
// image's digest).
struct Tampering {
  const char *name;
  // From the unsigned image and the one sbsign signed.
  std::function<Bytes(const Bytes &plain, const Bytes &signed_image, const TestKey &key)> make;
  Verdict verdict;
  const char *why;
  // 1 accepts, 0 refuses, -1 not asked: it computes SHA-256 alone, and reads
  // the content whatever type the ContentInfo (which nothing signs) gives it.
  int sbverify;
};

void PrintTo(const Tampering &tampering, std::ostream *out) { *out << tampering.name; }

class TamperedSignature : public Signing, public ::testing::WithParamInterface<Tampering> {};

TEST_P(TamperedSignature, IsJudgedAsSbverifyJudgesIt) {
  const Bytes plain = ReadBytes(kImages + "FerncliffMeasurement.efi");
  ASSERT_FALSE(plain.empty()) << "build the image preset first";
  const Bytes image = GetParam().make(plain, Sign(plain, "driver.efi"), key_);
  const std::vector<ImageSignature> signatures = ImageSignatures(image);
  ASSERT_EQ(signatures.size(), 1u);
  const ImageSignature &signature = signatures[0];
  EXPECT_EQ(signature.verdict, GetParam().verdict) << signature.why;
  EXPECT_THAT(signature.why, HasSubstr(GetParam().why));

  const std::string file = (folder_->path() / (std::string(GetParam().name) + ".efi")).string();
  WriteBytes(file, image);
  test::CommandResult run = test::RunCommand(kTool + " digest " + file + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("signature at byte " + std::to_string(signature.offset) + ": " +
                                    VerdictText(GetParam().verdict) + ": " + signature.why + "\n"));
  EXPECT_THAT(run.output, Not(HasSubstr(" signs ")));
  if (!signature.signer_certificate.empty()) {
    EXPECT_THAT(run.output, HasSubstr("the certificate it carries for its signer: subject \"CN = "
                                      "Ferncliff signing test\", sha256:"));
    EXPECT_THAT(run.output, HasSubstr("chained to no trust anchor here"));
  }

  const std::string sbverify = ferncliff::process::FindProgram("sbverify");
  if (GetParam().sbverify < 0) return;
  ASSERT_FALSE(sbverify.empty()) << "sbverify comes with sbsign (Debian package sbsigntool)";
  test::CommandResult peer =
      test::RunCommand(sbverify + " --cert " + key_.certificate_file + " " + file + " 2>&1");
  EXPECT_EQ(peer.status == 0, GetParam().sbverify == 1) << peer.output;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, TamperedSignature,
    ::testing::Values(
        Tampering{"AsSigned", [](const Bytes &, const Bytes &s, const TestKey &) { return s; },
                  Verdict::kVerified,
                  "it holds this image's sha256 digest, and its signature checks", 1},
        Tampering{"SignatureValueChanged",
                  [](const Bytes &, const Bytes &s, const TestKey &) {
                    return WithSignatureValueChanged(s);
                  },
                  Verdict::kDoesNotVerify,
                  "its signature does not check with the key of the certificate it carries", 0},
        Tampering{"ImageChangedAfterSigning",
                  [](const Bytes &, Bytes s, const TestKey &) {
                    s[pecheck::Parse(s).Sections[0].RawOffset + 100] ^= 1;
                    return s;
                  },
                  Verdict::kDoesNotVerify, "it holds another image's digest, sha256:", 0},
        // The content's digest made the changed image's: the signed
        // attributes still hold the old content's digest.
        Tampering{"DigestMadeTheChangedImages",
                  [](const Bytes &plain, Bytes s, const TestKey &) {
                    const Bytes old = ImageDigest(s, eventlog::kAlgSha256);
                    s[pecheck::Parse(s).Sections[0].RawOffset + 100] ^= 1;
                    return Replaced(s, old, ImageDigest(s, eventlog::kAlgSha256));
                  },
                  Verdict::kDoesNotVerify,
                  "its signed attributes hold another digest than that of its content", 0},
        Tampering{"ContentOfAnotherType",
                  [](const Bytes &, const Bytes &s, const TestKey &) {
                    const Bytes spc = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                       0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
                    Bytes other = spc;
                    other.back() = 0x0f;
                    return Replaced(s, spc, other);
                  },
                  Verdict::kDoesNotVerify,
                  "its content is of type \"1.3.6.1.4.1.311.2.1.15\", not an image's digest", -1},
        Tampering{"CertificateLeftOut",
                  [](const Bytes &plain, const Bytes &s, const TestKey &) {
                    const Bytes der = ImageSignatures(s).at(0).pkcs7;
                    const unsigned char *p = der.data();
                    Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, (long)der.size()));
                    sk_X509_pop_free(pkcs7->d.sign->cert, X509_free);
                    pkcs7->d.sign->cert = nullptr;
                    unsigned char *out = nullptr;
                    const int size = i2d_PKCS7(pkcs7.get(), &out);
                    Bytes stripped(out, out + size);
                    OPENSSL_free(out);
                    return test::WithSignatures(plain, {stripped});
                  },
                  Verdict::kNotChecked, "it carries no certificate of its signer", 0},
        Tampering{"NoPkcs7",
                  [](const Bytes &plain, const Bytes &, const TestKey &) {
                    return test::WithSignatures(plain, {{0x30, 0x03, 0x02, 0x01, 0x00}});
                  },
                  Verdict::kDoesNotVerify, "it is no PKCS#7 SignedData", 0},
        Tampering{"MadeHereOfSha256",
                  [](const Bytes &plain, const Bytes &, const TestKey &key) {
                    return test::WithSignatures(
                        plain,
                        {MakeSignature(key, NID_sha256, ImageDigest(plain, eventlog::kAlgSha256))});
                  },
                  Verdict::kVerified, "it holds this image's sha256 digest", 1},
        Tampering{"MadeHereOfSha384",
                  [](const Bytes &plain, const Bytes &, const TestKey &key) {
                    return test::WithSignatures(
                        plain,
                        {MakeSignature(key, NID_sha384, ImageDigest(plain, eventlog::kAlgSha384))});
                  },
                  Verdict::kVerified, "it holds this image's sha384 digest", -1},
        Tampering{"MadeHereOfSha256AsSha384",
                  [](const Bytes &plain, const Bytes &, const TestKey &key) {
                    return test::WithSignatures(
                        plain,
                        {MakeSignature(key, NID_sha384, ImageDigest(plain, eventlog::kAlgSha256))});
                  },
                  Verdict::kDoesNotVerify, "it holds another image's digest, sha384:", -1},
        Tampering{
            "MadeHereOfSha224",
            [](const Bytes &plain, const Bytes &, const TestKey &key) {
              return test::WithSignatures(plain, {MakeSignature(key, NID_sha224, Bytes(28, 0x5A))});
            },
            Verdict::kNotChecked,
            "it holds a digest of the image in \"SHA224\", which this tool does not compute", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// Each signature is judged on its own: a broken one beside a sound one.
TEST_F(Signing, JudgesEachSignatureOnItsOwn) {
  const Bytes plain = ReadBytes(kImages + "FerncliffMeasurement.efi");
  ASSERT_FALSE(plain.empty());
  const Bytes once = Sign(plain, "once.efi");
  const Bytes twice = Sign(WithSignatureValueChanged(once), "twice.efi");
  const std::vector<ImageSignature> signatures = ImageSignatures(twice);
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[0].verdict, Verdict::kDoesNotVerify) << signatures[0].why;
  EXPECT_EQ(signatures[1].verdict, Verdict::kVerified) << signatures[1].why;
}

}  // namespace
