// Tests of the event-data decoders, the data-digest check and the boot
// summary, on events laid out by hand: what each kind of event decodes to
// as text, device paths node by node, tampered data that no longer hashes
// to its digest, and the other forms firmware in the field hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/Algorithms.h"
#include "eventlog/BootSummary.h"
#include "eventlog/DataDigest.h"
#include "eventlog/DevicePath.h"
#include "eventlog/EventData.h"
#include "eventlog/EventLog.h"
#include "eventlog/UefiVariable.h"
#include "tests/support/ByteWriter.h"

namespace {

using eventlog::Bytes;
using test::ByteWriter;

constexpr uint32_t kEvSeparator = 0x04, kEvSCrtmVersion = 0x08, kEvNoAction = 0x03;
constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                   kEvEfiBootServicesApplication = 0x80000003,
                   kEvEfiBootServicesDriver = 0x80000004, kEvEfiGptEvent = 0x80000006,
                   kEvEfiAction = 0x80000007, kEvEfiPlatformFirmwareBlob2 = 0x8000000A,
                   kEvEfiHandoffTables = 0x80000009, kEvEfiVariableBoot2 = 0x8000000C,
                   kEvEfiVariableAuthority = 0x800000E0;

// GUIDs in memory order.
const Bytes kGlobalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
const Bytes kImageSecurityDatabase = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45,
                                      0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};
const Bytes kCertX509 = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                         0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
const Bytes kCertSha256 = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                           0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
const Bytes kEspType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const Bytes kSmbiosTable = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                            0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const Bytes kOwner = Bytes(16, 0x11);  // 11111111-1111-1111-1111-111111111111
const Bytes kDiskGuid = Bytes(16, 0xAB);

// UEFI_VARIABLE_DATA of a variable.
Bytes Variable(const Bytes &vendor, std::string_view name, const Bytes &data) {
  return ByteWriter().Raw(vendor).U64(name.size()).U64(data.size()).Ucs2(name).Raw(data).bytes;
}

// A device path node, and the end node.
Bytes Node(uint8_t type, uint8_t subtype, const Bytes &body) {
  return ByteWriter().U8(type).U8(subtype).U16((uint16_t)(4 + body.size())).Raw(body).bytes;
}
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};

Bytes Path(std::initializer_list<Bytes> nodes) {
  ByteWriter w;
  for (const Bytes &node : nodes) w.Raw(node);
  return w.bytes;
}

Bytes PciRoot() { return Node(2, 1, ByteWriter().U32(0x0A0341D0).U32(0).bytes); }
Bytes Pci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
Bytes GptPartition(uint32_t number, uint64_t start, uint64_t size, const Bytes &guid) {
  return Node(4, 1, ByteWriter().U32(number).U64(start).U64(size).Raw(guid).U8(2).U8(2).bytes);
}
Bytes FilePath(std::string_view path) { return Node(4, 4, ByteWriter().Ucs2(path).U16(0).bytes); }

// A self-signed X.509 certificate (DER) with these names.
Bytes Certificate(const char *subject_cn, const char *issuer_cn) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  auto name = [](const char *cn) {
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char *)"Ferncliff", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    return n;
  };
  X509_NAME *s = name(subject_cn), *i = name(issuer_cn);
  X509_set_subject_name(cert.get(), s);
  X509_set_issuer_name(cert.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  const int size = i2d_X509(cert.get(), nullptr);
  Bytes der((size_t)size);
  unsigned char *p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

// An EFI_SIGNATURE_LIST of entries of one size.
Bytes SignatureList(const Bytes &type, const std::vector<Bytes> &entries) {
  const uint32_t entry_size = 16 + (uint32_t)entries.front().size();
  ByteWriter w;
  w.Raw(type).U32(28 + entry_size * (uint32_t)entries.size()).U32(0).U32(entry_size);
  for (const Bytes &entry : entries) w.Raw(kOwner).Raw(entry);
  return w.bytes;
}

Bytes LoadOption(uint32_t attributes, std::string_view description, const Bytes &path,
                 const Bytes &optional = {}) {
  return ByteWriter()
      .U32(attributes)
      .U16((uint16_t)path.size())
      .Ucs2(description)
      .U16(0)
      .Raw(path)
      .Raw(optional)
      .bytes;
}

Bytes Gpt() {
  ByteWriter w;
  w.Ascii("EFI PART").U32(0x10000).U32(92).U32(0).U32(0).U64(1).U64(2047).U64(34).U64(2014);
  w.Raw(kDiskGuid).U64(2).U32(128).U32(128).U32(0);
  w.U64(1);  // NumberOfPartitions
  w.Raw(kEspType).Raw(Bytes(16, 0xCD)).U64(2048).U64(4095).U64(1).Ucs2("EFI system");
  w.Raw(Bytes(128 - 56 - 20, 0));
  return w.bytes;
}

std::string Decoded(uint32_t type, const Bytes &data, unsigned uintn = 8, uint32_t pcr = 7) {
  std::string text;
  eventlog::TextSink sink(text, "");
  eventlog::EventDataDecoder(uintn).Describe(pcr, type, data.data(), data.size(), sink);
  return text;
}

// --- decoded events against the text they give ---

struct DecodedCase {
  const char *name;
  uint32_t type;
  Bytes data;
  const char *text;
  unsigned uintn = 8;
};

class DecodedEventTest : public ::testing::TestWithParam<DecodedCase> {};

TEST_P(DecodedEventTest, ShowsWhatTheDataSays) {
  EXPECT_EQ(Decoded(GetParam().type, GetParam().data, GetParam().uintn), GetParam().text);
}

const Bytes kBootPath = Path({PciRoot(), Pci(0x1F, 2), GptPartition(1, 0x800, 0x100000, kDiskGuid),
                              FilePath("\\EFI\\BOOT\\BOOTX64.EFI"), kEnd});

INSTANTIATE_TEST_SUITE_P(
    Events, DecodedEventTest,
    ::testing::Values(
        DecodedCase{"SecureBootVariableShowsItsValue", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SecureBoot", {1}),
                    "variable: \"SecureBoot\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 1 (enabled)\n"},
        DecodedCase{
            "BootOptionShowsDescriptionAndDevicePath", kEvEfiVariableBoot,
            Variable(kGlobalVariable, "Boot0003",
                     LoadOption(1, "Linux Boot Manager", kBootPath, {0xAA, 0xBB})),
            "variable: \"Boot0003\"\n"
            "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
            "size: 158\n"
            "load option:\n"
            "  attributes: 0x1 (active)\n"
            "  description: \"Linux Boot Manager\"\n"
            "  device path: PciRoot(0x0)/Pci(0x1f,0x2)/HD(1,GPT,"
            "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI\n"
            "  optional data: aabb\n"},
        DecodedCase{"BootOrderListsOptionNumbers", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "BootOrder", {0x03, 0x00, 0x0A, 0x00}),
                    "variable: \"BootOrder\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 4\n"
                    "order: 0003, 000A\n"},
        DecodedCase{"GptShowsDiskAndPartitions", kEvEfiGptEvent, Gpt(),
                    "disk GUID: ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB\n"
                    "revision: 0x10000\n"
                    "header LBA: 1\n"
                    "backup LBA: 2047\n"
                    "first usable LBA: 34\n"
                    "last usable LBA: 2014\n"
                    "entries LBA: 2\n"
                    "entries: 128\n"
                    "entry size: 128\n"
                    "partitions: 1\n"
                    "partition 1:\n"
                    "  type: C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI System Partition)\n"
                    "  unique GUID: CDCDCDCD-CDCD-CDCD-CDCD-CDCDCDCDCDCD\n"
                    "  first LBA: 2048\n"
                    "  last LBA: 4095\n"
                    "  attributes: 0x1\n"
                    "  name: \"EFI system\"\n"},
        DecodedCase{
            "ImageLoadShowsWhereFromAndTheDevicePath", kEvEfiBootServicesApplication,
            ByteWriter()
                .U64(0x7E5F4018)
                .U64(0x1A000)
                .U64(0)
                .U64(kBootPath.size())
                .Raw(kBootPath)
                .bytes,
            "location: 0x7e5f4018\n"
            "length: 106496\n"
            "link time address: 0x0\n"
            "device path: PciRoot(0x0)/Pci(0x1f,0x2)/HD(1,GPT,"
            "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI\n"},
        // As OVMF logs the driver the harness loads from its volume: 110
        // bytes.
        DecodedCase{
            "DriverLoadFromAFileOfAVolume", kEvEfiBootServicesDriver,
            ByteWriter()
                .U64(0x1D492018)
                .U64(12544)
                .U64(0x140000000)
                .U64(78)
                .Raw(Path({PciRoot(), Pci(1, 0), FilePath("\\FerncliffMeasurement.efi"), kEnd}))
                .bytes,
            "location: 0x1d492018\n"
            "length: 12544\n"
            "link time address: 0x140000000\n"
            "device path: PciRoot(0x0)/Pci(0x1,0x0)/\\FerncliffMeasurement.efi\n"},
        // Shorter than the fields of either width.
        DecodedCase{"ImageLoadCutInsideItsFields", kEvEfiBootServicesDriver, Bytes(19, 0),
                    "problem: the data ends inside its UEFI_IMAGE_LOAD_EVENT header\n"
                    "data: 00000000000000000000000000000000000000\n"},
        // A path length past the event whichever width its fields have.
        DecodedCase{"ImageLoadWhosePathRunsPastTheEvent", kEvEfiBootServicesDriver,
                    ByteWriter().U64(0x1000).U64(0x2000).U64(~0ull).U64(9).Raw(kEnd).bytes,
                    "location: 0x1000\n"
                    "length: 8192\n"
                    "link time address: 0xffffffffffffffff\n"
                    "problem: the device path's length runs past the event\n"
                    "device path bytes: 7fff0400\n"},
        DecodedCase{"ImageLoadOf32BitFirmwareReadsHalfWidthFields", kEvEfiBootServicesApplication,
                    ByteWriter()
                        .U64(0x1000)
                        .U32(0x2000)
                        .U32(0)
                        .U32(8)
                        .Raw(Path({Node(1, 5, ByteWriter().U32(7).bytes)}))
                        .bytes,
                    "location: 0x1000\n"
                    "length: 8192\n"
                    "link time address: 0x0\n"
                    "device path: Ctrl(0x7)\n"},
        DecodedCase{"ErrorSeparatorIsSaid", kEvSeparator, Bytes{0xFF, 0xFF, 0xFF, 0xFF},
                    "value: 0xffffffff (error)\n"},
        DecodedCase{"SeparatorOfTheOperatingSystemShowsItsText", kEvSeparator,
                    ByteWriter().Ascii("WBCL").bytes, "value: 0x4c434257 (text \"WBCL\")\n"},
        DecodedCase{"ActionStringIsShownExactly", kEvEfiAction,
                    ByteWriter().Ascii("Calling EFI Application from Boot Option").bytes,
                    "string: \"Calling EFI Application from Boot Option\"\n"},
        DecodedCase{"ControlCharactersFromTheLogAreEscaped", kEvEfiAction,
                    ByteWriter().Ascii("\x1b[2J\"quoted\"").bytes,
                    "string: \"\\x1b[2J\\\"quoted\\\"\"\n"},
        DecodedCase{"UcsVersionStringReadsAsText", kEvSCrtmVersion,
                    ByteWriter().Ucs2("2.5.1").U16(0).bytes, "UCS-2 string: \"2.5.1\"\n"},
        DecodedCase{"StartupLocalityShowsTheLocality", kEvNoAction,
                    ByteWriter().Ascii("StartupLocality").U8(0).U8(3).bytes,
                    "signature: \"StartupLocality\"\nlocality: 3\n"},
        DecodedCase{
            "Sp800155Event3LocatesTheManifest", kEvNoAction,
            ByteWriter()
                .Ascii("SP800-155 Event3")
                .U32(11129)
                .Raw(kOwner)
                .U8(5)
                .Ascii("Maker")
                .U8(5)
                .Ascii("Model")
                .U8(2)
                .Ascii("1")
                .U8(0)
                .U8(3)
                .Ascii("FW")
                .U8(0)
                .U32(11129)
                .U8(4)
                .Ascii("2.7")
                .U8(0)
                .U32(1)
                .U32(17)
                .Ascii("https://rim/a.fd")
                .U8(0)
                .U32(0)
                .U32(0)
                .bytes,
            "signature: \"SP800-155 Event3\"\n"
            "platform manufacturer ID: 11129\n"
            "reference manifest GUID: 11111111-1111-1111-1111-111111111111\n"
            "platform manufacturer: \"Maker\"\n"
            "platform model: \"Model\"\n"
            "platform version: \"1\"\n"
            "firmware manufacturer: \"FW\"\n"
            "firmware manufacturer ID: 11129\n"
            "firmware version: \"2.7\"\n"
            "RIM locator:\n"
            "  type: 1 (URI)\n"
            "  URI: \"https://rim/a.fd\"\n"
            "platform certificate locator:\n"
            "  type: 0 (raw data)\n"},
        DecodedCase{"HandoffTablesNameWellKnownTables", kEvEfiHandoffTables,
                    ByteWriter().U64(1).Raw(kSmbiosTable).U64(0xF0000).bytes,
                    "tables: 1\n"
                    "table 1:\n"
                    "  GUID: EB9D2D31-2D88-11D3-9A16-0090273FC14D (SMBIOS_TABLE_GUID)\n"
                    "  address: 0xf0000\n"},
        DecodedCase{
            "FirmwareBlob2ShowsItsDescription", kEvEfiPlatformFirmwareBlob2,
            ByteWriter().U8(8).Ascii("DXEFV").Raw(Bytes(3, 0)).U64(0xFF000000).U64(0x10000).bytes,
            "description: \"DXEFV\"\n"
            "base: 0xff000000\n"
            "length: 65536\n"},
        DecodedCase{"VariableWhoseLengthsRunPastTheEventIsShownAsBytes", kEvEfiVariableDriverConfig,
                    ByteWriter().Raw(kGlobalVariable).U64(4).U64(1000).Ucs2("PK").bytes,
                    "problem: the data is not a UEFI_VARIABLE_DATA: its lengths run past the "
                    "event\n"
                    "data: 61dfe48bca93d211aa0d00e098032b8c0400000000000000e803000000000000500"
                    "04b00\n"},
        DecodedCase{"UnknownDataIsBoundedHex", 0x9999, Bytes(100, 0x5A),
                    "data: 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
                    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a... (100 "
                    "bytes)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DecodedEventTest, CertificateListShowsEachEntry) {
  const Bytes cert = Certificate("Test Platform Key", "Test Root");
  Bytes db = SignatureList(kCertX509, {cert});
  const Bytes hashes = SignatureList(kCertSha256, {Bytes(32, 0x01), Bytes(32, 0x02)});
  db.insert(db.end(), hashes.begin(), hashes.end());
  EXPECT_EQ(Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", db)),
            "variable: \"db\"\n"
            "vendor: D719B2CB-3D3A-4596-A3BC-DAD00E67656F (EFI_IMAGE_SECURITY_DATABASE_GUID)\n"
            "size: " +
                std::to_string(db.size()) +
                "\n"
                "signature list 1:\n"
                "  type: A5C059A1-94E4-4AA7-87B5-AB155C2BF072 (EFI_CERT_X509_GUID)\n"
                "  entries: 1\n"
                "  signature 1:\n"
                "    owner: 11111111-1111-1111-1111-111111111111\n"
                "    subject: \"O=Ferncliff, CN=Test Platform Key\"\n"
                "    issuer: \"O=Ferncliff, CN=Test Root\"\n"
                "signature list 2:\n"
                "  type: C1C41626-504C-4092-ACA9-41F936934328 (EFI_CERT_SHA256_GUID)\n"
                "  entries: 2\n"
                "  signature 1:\n"
                "    owner: 11111111-1111-1111-1111-111111111111\n"
                "    hash: 0101010101010101010101010101010101010101010101010101010101010101\n"
                "  signature 2:\n"
                "    owner: 11111111-1111-1111-1111-111111111111\n"
                "    hash: 0202020202020202020202020202020202020202020202020202020202020202\n");
}

// A certificate's names as the report shows them, for entries of every
// kind a name may hold (string types, an attribute without a short name, a
// name of two entries in one RDN), against OpenSSL's reading of them.
TEST(DecodedEventTest, CertificateNamesReadEveryKindOfEntry) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *subject = X509_NAME_new();
  auto add = [&](const char *field, int type, std::string_view bytes, int set) {
    X509_NAME_add_entry_by_txt(subject, field, type, (const unsigned char *)bytes.data(),
                               (int)bytes.size(), -1, set);
  };
  add("C", V_ASN1_PRINTABLESTRING, "DE", 0);
  add("O", V_ASN1_UTF8STRING, "Caf\xC3\xA9 GmbH", 0);                    // UTF-8 beyond ASCII
  add("OU", V_ASN1_BMPSTRING, std::string_view("\x03\xA9\x00!", 4), 0);  // UCS-2: "Ω!"
  add("L", V_ASN1_T61STRING, "M\xFCnchen", 0);                           // T.61, read as Latin-1
  add("emailAddress", V_ASN1_IA5STRING, "pk@example.org", 1);            // in the same RDN as L
  add("businessCategory", V_ASN1_UTF8STRING, "Firmware", 0);             // a name OpenSSL gives
  add("1.3.6.1.4.1.99999.1", V_ASN1_UTF8STRING, "own", 0);               // no short name anywhere
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), subject);
  X509_NAME_free(subject);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Bytes der((size_t)i2d_X509(cert.get(), nullptr));
  unsigned char *p = der.data();
  i2d_X509(cert.get(), &p);

  // OpenSSL's own reading of the name, entry by entry, is the reference.
  std::string openssl;
  const X509_NAME *name = X509_get_subject_name(cert.get());
  for (int e = 0; e < X509_NAME_entry_count(name); e++) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, e);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    char dotted[80];
    OBJ_obj2txt(dotted, sizeof(dotted), X509_NAME_ENTRY_get_object(entry), 1);
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    openssl += (e > 0 ? ", " : "") + std::string(nid == NID_undef ? dotted : OBJ_nid2sn(nid)) +
               "=" + std::string((const char *)utf8, (size_t)length);
    OPENSSL_free(utf8);
  }

  std::string subject_text, issuer_text;
  ASSERT_TRUE(eventlog::CertificateNames(der, &subject_text, &issuer_text));
  EXPECT_EQ(subject_text, openssl);
  const std::string expected =
      "C=DE, O=Caf\xC3\xA9 GmbH, OU=\xCE\xA9!, L=M\xC3\xBCnchen, emailAddress=pk@example.org, "
      "businessCategory=Firmware, 1.3.6.1.4.1.99999.1=own";
  EXPECT_EQ(subject_text, expected);
  EXPECT_EQ(issuer_text, expected);

  // A name cut inside an entry: no names at all.
  for (size_t cut : {der.size() / 2, (size_t)40}) {
    Bytes broken = der;
    broken.resize(cut);
    std::string s, i;
    EXPECT_FALSE(eventlog::CertificateNames(broken, &s, &i)) << cut;
    EXPECT_EQ(s + i, "");
  }
}

TEST(DecodedEventTest, SignatureListThatOverrunsItsDatabaseIsSaid) {
  Bytes db = SignatureList(kCertSha256, {Bytes(32, 0x01)});
  db[16] = 0xFF;  // SignatureListSize
  const std::string text =
      Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbx", db));
  EXPECT_NE(text.find("problem: signature list at byte 0 of the data: the list's size runs "
                      "past the data\n"),
            std::string::npos)
      << text;
}

TEST(DecodedEventTest, DriverRecordsAndEmptyDataAreLeftToOthers) {
  Bytes record(228, 0);
  std::memcpy(record.data(), "Tavir ORLAN Sec", 16);
  EXPECT_FALSE(eventlog::EventDataDecoder::Describes(2, 0x800000E1, record.data(), record.size()));
  EXPECT_FALSE(eventlog::EventDataDecoder::Describes(4, kEvSeparator, nullptr, 0));
  EXPECT_TRUE(eventlog::EventDataDecoder::Describes(4, kEvSeparator, record.data(), 4));
}

// --- device paths, node by node ---

struct PathCase {
  const char *name;
  Bytes path;
  const char *text;
  bool well_formed = true;
};

class DevicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTest, ReadsAsTheUefiTextForm) {
  std::string text;
  EXPECT_EQ(eventlog::AppendDevicePathText(text, GetParam().path.data(), GetParam().path.size()),
            GetParam().well_formed);
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, DevicePathTest,
    ::testing::Values(
        PathCase{"PciRootAndPci", Path({PciRoot(), Pci(2, 1), kEnd}), "PciRoot(0x0)/Pci(0x2,0x1)"},
        PathCase{"PcieRootAndOtherAcpiIds",
                 Path({Node(2, 1, ByteWriter().U32(0x0A0841D0).U32(1).bytes),
                       Node(2, 1, ByteWriter().U32(0x0C0F41D0).U32(0).bytes)}),
                 "PcieRoot(0x1)/Acpi(PNP0C0F,0x0)"},
        PathCase{
            "UsbSataAndNvme",
            Path({Node(3, 5, {3, 0}), Node(3, 0x12, ByteWriter().U16(1).U16(0xFFFF).U16(0).bytes),
                  Node(3, 0x17, ByteWriter().U32(1).Raw({1, 2, 3, 4, 5, 6, 7, 8}).bytes)}),
            "USB(0x3,0x0)/Sata(0x1,0xffff,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)"},
        PathCase{"MacAndIpv4",
                 Path({Node(3, 0x0B,
                            ByteWriter()
                                .Raw({0x52, 0x54, 0, 0x12, 0x34, 0x56})
                                .Raw(Bytes(26, 0))
                                .U8(1)
                                .bytes),
                       Node(3, 0x0C,
                            ByteWriter()
                                .Raw({10, 0, 0, 5})
                                .Raw({10, 0, 0, 1})
                                .U16(0)
                                .U16(69)
                                .U16(17)
                                .U8(0)
                                .Raw({10, 0, 0, 254})
                                .Raw({255, 255, 255, 0})
                                .bytes)}),
                 "MAC(525400123456,0x1)/IPv4(10.0.0.1,UDP,DHCP,10.0.0.5,10.0.0.254,255.255.255.0)"},
        PathCase{"MbrPartitionAndCdrom",
                 Path({Node(4, 1,
                            ByteWriter()
                                .U32(2)
                                .U64(63)
                                .U64(1000)
                                .U32(0x4986405C)
                                .Raw(Bytes(12, 0))
                                .U8(1)
                                .U8(1)
                                .bytes),
                       Node(4, 2, ByteWriter().U32(0).U64(0x100).U64(0x200).bytes)}),
                 "HD(2,MBR,0x4986405c,0x3f,0x3e8)/CDROM(0x0,0x100,0x200)"},
        PathCase{"VendorAndFirmwareVolumeNodes",
                 Path({Node(1, 4, ByteWriter().Raw(kOwner).Raw({0xDE, 0xAD}).bytes),
                       Node(4, 7, kOwner), Node(4, 6, kDiskGuid)}),
                 "VenHw(11111111-1111-1111-1111-111111111111,dead)/"
                 "Fv(11111111-1111-1111-1111-111111111111)/"
                 "FvFile(ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB)"},
        PathCase{"UartAndTerminal",
                 Path({Node(3, 0x0E, ByteWriter().U32(0).U64(115200).U8(8).U8(1).U8(1).bytes),
                       Node(3, 0x0A,
                            {0x65, 0x60, 0xA6, 0xDF, 0x19, 0xB4, 0xD3, 0x11, 0x9A, 0x2D, 0x00, 0x90,
                             0x27, 0x3F, 0xC1, 0x4D})}),
                 "Uart(115200,8,N,1)/VenVt100()"},
        PathCase{"InstancesAreSeparatedByCommas",
                 Path({PciRoot(), Bytes{0x7F, 0x01, 0x04, 0x00}, Pci(1, 0), kEnd}),
                 "PciRoot(0x0),Pci(0x1,0x0)"},
        PathCase{"UnknownNodesTakeTheGenericForm",
                 Path({Node(3, 0x63, {0x0A, 0x0B}), Node(9, 2, {})}),
                 "Msg(0x63,0a0b)/Path(0x9,0x2)"},
        PathCase{"ShortNodeBodyTakesTheGenericForm", Path({Node(1, 1, {0x07})}),
                 "HardwarePath(0x1,07)"},
        PathCase{"ZeroLengthNodeStopsThePath",
                 Path({PciRoot(), Bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0x02}}),
                 "PciRoot(0x0)/<malformed node at byte 12: length 0>", false},
        PathCase{"NodeRunningPastTheEndStopsThePath", Path({Bytes{0x04, 0x04, 0x40, 0x00, 0x41}}),
                 "<malformed node at byte 0: length 64>", false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the data against the digest ---

struct DigestCase {
  const char *name;
  uint32_t type;
  Bytes data;    // what the event carries
  Bytes hashed;  // what its digests are the hash of
  eventlog::DataCheckOutcome outcome;
  const char *form = "the event data";  // for a match
  uint8_t locality = 0;
  uint32_t pcr = 7;
  eventlog::LogFormat format = eventlog::LogFormat::kCryptoAgile;
};

class DataDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DataDigestTest, ChecksEveryBank) {
  const DigestCase &c = GetParam();
  const Bytes sha1 = eventlog::Hash(eventlog::kAlgSha1, c.hashed.data(), c.hashed.size());
  const Bytes sha256 = eventlog::Hash(eventlog::kAlgSha256, c.hashed.data(), c.hashed.size());
  const Bytes unknown(32, 0);
  const eventlog::DigestRef digests[] = {{eventlog::kAlgSha1, 20, sha1.data()},
                                         {eventlog::kAlgSha256, 32, sha256.data()},
                                         {0x0099, 32, unknown.data()}};
  eventlog::DataDigestChecker checker(c.format);
  eventlog::DataCheck check;
  checker.Check(c.pcr, c.type, c.data.data(), c.data.size(), digests, c.locality, &check);
  EXPECT_EQ(check.outcome, c.outcome) << (check.reason ? check.reason : "");
  if (c.outcome == eventlog::DataCheckOutcome::kNotApplicable) {
    EXPECT_NE(check.reason, nullptr);
    EXPECT_TRUE(check.banks.empty());  // nothing hashed
    return;
  }
  ASSERT_EQ(check.banks.size(), 3u);
  EXPECT_FALSE(check.banks[2].computed);  // an algorithm this library does not know
  if (c.outcome == eventlog::DataCheckOutcome::kMatch) {
    for (size_t b = 0; b < 2; b++) {
      EXPECT_TRUE(check.banks[b].matched);
      EXPECT_EQ(eventlog::DataFormText(check, check.banks[b]), c.form);
    }
  }
  if (c.outcome == eventlog::DataCheckOutcome::kMismatch) {
    EXPECT_FALSE(check.banks[0].matched);
    EXPECT_FALSE(check.banks[1].matched);
  }
}

Bytes Tampered(Bytes data, size_t at) {
  data[at] ^= 0x01;
  return data;
}

const Bytes kSecureBoot = Variable(kGlobalVariable, "SecureBoot", {1});
const Bytes kBootOption = LoadOption(1, "Windows Boot Manager", kBootPath);
const Bytes kBoot0001 = Variable(kGlobalVariable, "Boot0001", kBootOption);
const Bytes kAuthority = Variable(kImageSecurityDatabase, "db", Bytes(40, 0x30));
Bytes Padded(Bytes data, size_t bytes) {
  data.insert(data.end(), bytes, 0);
  return data;
}

INSTANTIATE_TEST_SUITE_P(
    Events, DataDigestTest,
    ::testing::Values(
        DigestCase{"SeparatorMatches", kEvSeparator, Bytes(4, 0), Bytes(4, 0),
                   eventlog::DataCheckOutcome::kMatch},
        DigestCase{"ChangedSeparatorMismatches", kEvSeparator, Bytes{1, 0, 0, 0}, Bytes(4, 0),
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"ChangedActionStringMismatches", kEvEfiAction,
                   ByteWriter().Ascii("Exit Boot Services Invocation").bytes,
                   ByteWriter().Ascii("Exit Boot Services Returned with Success").bytes,
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"ChangedSecureBootValueMismatches", kEvEfiVariableDriverConfig,
                   Variable(kGlobalVariable, "SecureBoot", {0}), kSecureBoot,
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"ChangedBootDescriptionMismatches", kEvEfiVariableBoot, Tampered(kBoot0001, 60),
                   kBoot0001, eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"ChangedPartitionMismatches", kEvEfiGptEvent, Tampered(Gpt(), 120), Gpt(),
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"BootOptionHashedAloneMatchesAndSaysSo", kEvEfiVariableBoot, kBoot0001,
                   kBootOption, eventlog::DataCheckOutcome::kMatch, "the variable's data alone"},
        DigestCase{"ChangedBootOptionHashedAloneMismatches", kEvEfiVariableBoot,
                   Tampered(kBoot0001, 60), kBootOption, eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"Boot2OptionHashedAloneMismatches", kEvEfiVariableBoot2, kBoot0001, kBootOption,
                   eventlog::DataCheckOutcome::kMismatch},
        // TCG 1.2 firmware measured the driver configuration's data alone; in
        // a crypto-agile log that form would let any variable's value stand
        // for SecureBoot's.
        DigestCase{"DriverConfigHashedAloneMatchesInASha1Log", kEvEfiVariableDriverConfig,
                   kSecureBoot, Bytes{1}, eventlog::DataCheckOutcome::kMatch,
                   "the variable's data alone", 0, 7, eventlog::LogFormat::kSha1},
        DigestCase{"DriverConfigHashedAloneMismatchesInACryptoAgileLog", kEvEfiVariableDriverConfig,
                   kSecureBoot, Bytes{1}, eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"AuthorityHashedWithStructPaddingMatches", kEvEfiVariableAuthority,
                   Padded(kAuthority, 6), Padded(kAuthority, 5), eventlog::DataCheckOutcome::kMatch,
                   "the UEFI_VARIABLE_DATA and 5 of the 6 bytes after it"},
        DigestCase{"AuthorityHashedWithoutItsVariableMismatches", kEvEfiVariableAuthority,
                   kAuthority, Bytes(40, 0x30), eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"CrtmVersionMismatches", kEvSCrtmVersion, ByteWriter().Ucs2("1.0").bytes,
                   ByteWriter().Ucs2("1.1").bytes, eventlog::DataCheckOutcome::kMismatch, "", 0, 0},
        DigestCase{"CrtmVersionMeasuredByHardwareIsNotCheckable", kEvSCrtmVersion,
                   ByteWriter().Ucs2("1.0").bytes, ByteWriter().Ucs2("1.1").bytes,
                   eventlog::DataCheckOutcome::kNotCheckable, "", 3, 0},
        DigestCase{"ImageLoadIsNotApplicable", kEvEfiBootServicesApplication, Bytes(40, 0),
                   Bytes(1, 0), eventlog::DataCheckOutcome::kNotApplicable, "", 0, 4},
        DigestCase{"NoPcrRecordIsNotApplicable", kEvSeparator, Bytes(4, 0), Bytes(1, 0),
                   eventlog::DataCheckOutcome::kNotApplicable, "", 0, 0xFFFFFFFF},
        DigestCase{"NoActionIsNotApplicable", kEvNoAction, Bytes(17, 0), Bytes(1, 0),
                   eventlog::DataCheckOutcome::kNotApplicable}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the summary ---

TEST(BootSummaryTest, SaysSecureBootStateBootApplicationsAndSeparators) {
  const eventlog::SpecIdEvent spec_id = eventlog::SpecIdFor({eventlog::kAlgSha256});
  Bytes log = eventlog::EncodeSpecIdEvent(spec_id);
  auto add = [&](uint32_t pcr, uint32_t type, const Bytes &data) {
    eventlog::Event2 event;
    event.pcr = pcr;
    event.type = type;
    event.data = data;
    event.digests = {
        {eventlog::kAlgSha256, eventlog::Hash(eventlog::kAlgSha256, data.data(), data.size())}};
    const Bytes record = eventlog::EncodeEvent2(event);
    log.insert(log.end(), record.begin(), record.end());
  };
  const Bytes pk = SignatureList(kCertX509, {Certificate("PK", "PK")});
  Bytes db = SignatureList(kCertSha256, {Bytes(32, 1), Bytes(32, 2)});
  const Bytes more = SignatureList(kCertSha256, {Bytes(32, 3)});
  db.insert(db.end(), more.begin(), more.end());
  add(7, kEvEfiVariableDriverConfig, kSecureBoot);
  add(7, kEvEfiVariableDriverConfig, Variable(kGlobalVariable, "PK", pk));
  add(7, kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", db));
  add(7, kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbx", {}));
  for (uint32_t pcr = 0; pcr < 7; pcr++) add(pcr, kEvSeparator, Bytes(4, 0));
  add(7, kEvSeparator, Bytes{1, 0, 0, 0});
  add(4, kEvEfiBootServicesApplication,
      ByteWriter().U64(0x1000).U64(0x2000).U64(0).U64(kBootPath.size()).Raw(kBootPath).bytes);

  const eventlog::LogView view =
      eventlog::ReadLog(log.data(), log.size(), eventlog::LogFormat::kCryptoAgile);
  ASSERT_TRUE(view.ok()) << view.Error();
  const eventlog::BootSummary summary = eventlog::Summarize(view);
  EXPECT_EQ(summary.secure_boot.secure_boot, 1);
  EXPECT_FALSE(summary.secure_boot.setup_mode.has_value());
  EXPECT_EQ(summary.secure_boot.pk_present, true);
  EXPECT_EQ(summary.secure_boot.db_entries, 3u);
  EXPECT_EQ(summary.secure_boot.dbx_entries, 0u);
  EXPECT_FALSE(summary.secure_boot.kek_entries.has_value());
  EXPECT_FALSE(summary.secure_boot.malformed_database);
  ASSERT_EQ(summary.boot_applications.size(), 1u);
  EXPECT_EQ(summary.boot_applications[0].index, 12u);
  EXPECT_EQ(summary.boot_applications[0].device_path,
            "PciRoot(0x0)/Pci(0x1f,0x2)/HD(1,GPT,ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB,0x800,"
            "0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(summary.separators, (std::array<unsigned, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
  ASSERT_EQ(summary.error_separators.size(), 1u);
  EXPECT_EQ(summary.error_separators[0].pcr, 7u);
  EXPECT_EQ(summary.error_separators[0].value, 1u);
}

}  // namespace
