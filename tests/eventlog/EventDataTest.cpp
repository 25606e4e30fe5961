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
#include <tuple>
#include <vector>

#include "eventlog/Algorithms.h"
#include "eventlog/BootSummary.h"
#include "eventlog/DataDigest.h"
#include "eventlog/DevicePath.h"
#include "eventlog/EventData.h"
#include "eventlog/EventLog.h"
#include "eventlog/EventTypes.h"
#include "eventlog/UefiVariable.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/DataSinkCheck.h"

namespace {

using eventlog::Bytes;
using test::ByteWriter;

// The values are those of the TCG event types and are written out here, so an expected text does
// not depend on how the library itself spells them.
constexpr uint32_t kEvSeparator = 0x04, kEvSCrtmVersion = 0x08, kEvNoAction = 0x03;
// Types with the top bit set are the UEFI ones. kEvEfiVariableBoot and kEvEfiVariableBoot2 both
// carry a UEFI_VARIABLE_DATA, yet the digest cases below expect different answers for them, so one
// must not be swapped for the other.
constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                   kEvEfiBootServicesApplication = 0x80000003,
                   kEvEfiBootServicesDriver = 0x80000004, kEvEfiGptEvent = 0x80000006,
                   kEvEfiAction = 0x80000007, kEvEfiPlatformFirmwareBlob2 = 0x8000000A,
                   kEvEfiHandoffTables = 0x80000009, kEvEfiVariableBoot2 = 0x8000000C,
                   kEvEfiVariableAuthority = 0x800000E0;

// GUIDs in memory order.
const Bytes kGlobalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
// The first three fields of a GUID are little-endian and the last eight bytes stand in order, so
// CB B2 19 D7, 3A 3D, 96 45 reads as D719B2CB-3D3A-4596 and the rest as A3BC-DAD00E67656F.
const Bytes kImageSecurityDatabase = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45,
                                      0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};
// Reads as A5C059A1-94E4-4AA7-87B5-AB155C2BF072. A signature list with this type holds one DER
// certificate in each entry, after the owner.
const Bytes kCertX509 = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                         0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
// Reads as C1C41626-504C-4092-ACA9-41F936934328. Entries under this type are bare 32-byte hashes
// after the owner.
const Bytes kCertSha256 = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                           0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
// Reads as C12A7328-F81F-11D2-BA4B-00A0C93EC93B. The GPT case expects the name of the partition
// type next to it.
const Bytes kEspType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// Reads as EB9D2D31-2D88-11D3-9A16-0090273FC14D, which the handoff tables case expects to see
// named.
const Bytes kSmbiosTable = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                            0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const Bytes kOwner = Bytes(16, 0x11);  // 11111111-1111-1111-1111-111111111111
// A GUID of one repeated byte reads the same in either byte order, so it keeps expected texts
// simple but proves nothing about byte order. The well-known GUIDs above do that.
const Bytes kDiskGuid = Bytes(16, 0xAB);

// A GUID's memory form from its text (the first three fields little-endian).
Bytes GuidBytes(std::string_view text) {
  Bytes hex;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '-') continue;
    hex.push_back((uint8_t)std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i++;
  }
  return {hex[3], hex[2], hex[1],  hex[0],  hex[5],  hex[4],  hex[7],  hex[6],
          hex[8], hex[9], hex[10], hex[11], hex[12], hex[13], hex[14], hex[15]};
}

// UEFI_VARIABLE_DATA of a variable.
Bytes Variable(const Bytes &vendor, std::string_view name, const Bytes &data) {
  // The name's length is a count of characters, not bytes, and no terminator follows the name. The
  // data therefore starts at 16 + 8 + 8 + 2 * name.size(): byte 52 for "SecureBoot", byte 48 for
  // "Boot0001". name.size() equals the UCS-2 count only for ASCII names, so keep to those.
  return ByteWriter().Raw(vendor).U64(name.size()).U64(data.size()).Ucs2(name).Raw(data).bytes;
}

// A device path node, and the end node.
Bytes Node(uint8_t type, uint8_t subtype, const Bytes &body) {
  // The length field counts the node's own 4 header bytes, so a body of 8 bytes gives length 12.
  // The cast would silently cut a body too long for 16 bits.
  return ByteWriter().U8(type).U8(subtype).U16((uint16_t)(4 + body.size())).Raw(body).bytes;
}
// Subtype 0xFF ends the whole path. Subtype 0x01 of the same type ends only one instance of it,
// and the commas case writes that node by hand.
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};

// No end node is added. Callers append kEnd where they want one, and several path cases leave it
// out to show that a path which simply stops at its last byte is still well formed.
Bytes Path(std::initializer_list<Bytes> nodes) {
  ByteWriter w;
  for (const Bytes &node : nodes) w.Raw(node);
  return w.bytes;
}

// The first number is a compressed EISA ID: the low half 0x41D0 spells PNP and the high half is
// 0A03, the PCI root bridge. The second number is the UID, shown as the 0x0 in PciRoot(0x0).
Bytes PciRoot() { return Node(2, 1, ByteWriter().U32(0x0A0341D0).U32(0).bytes); }
// The node stores the function before the device, while the arguments and the text have the device
// first: Pci(0x1F, 2) lays down 02 1F and reads as Pci(0x1f,0x2).
Bytes Pci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
// The last two bytes say that the partition table is GPT and that the 16-byte signature is a GUID.
// The MBR case writes 1 and 1 there and a 4-byte disk signature padded to 16.
Bytes GptPartition(uint32_t number, uint64_t start, uint64_t size, const Bytes &guid) {
  return Node(4, 1, ByteWriter().U32(number).U64(start).U64(size).Raw(guid).U8(2).U8(2).bytes);
}
// Unlike the name in a UEFI_VARIABLE_DATA, the path in this node ends with a UCS-2 null, which the
// node's length includes.
Bytes FilePath(std::string_view path) { return Node(4, 4, ByteWriter().Ucs2(path).U16(0).bytes); }

// A self-signed X.509 certificate (DER) with these names.
Bytes Certificate(const char *subject_cn, const char *issuer_cn) {
  // The key is new on each call, so the certificate's bytes, and with them its signature, differ
  // from run to run. Tests may compare the names and the size they measure, but not fixed bytes or
  // a fixed length.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // The organisation is added before the common name, and the decoded text keeps that order:
  // "O=Ferncliff, CN=...". The caller owns the returned name.
  auto name = [](const char *cn) {
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char *)"Ferncliff", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    return n;
  };
  // Subject and issuer may differ here even though the same key signs, which lets a test tell
  // whether the decoder mixes up the two names.
  X509_NAME *s = name(subject_cn), *i = name(issuer_cn);
  X509_set_subject_name(cert.get(), s);
  X509_set_issuer_name(cert.get(), i);
  // The setters above copy the name into the certificate, so both originals still belong to this
  // function and have to be freed here.
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // With a null output i2d_X509 only returns the encoded length, which sizes the buffer for the
  // second call.
  const int size = i2d_X509(cert.get(), nullptr);
  Bytes der((size_t)size);
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate variable
  // and not the vector's own pointer.
  unsigned char *p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

// An EFI_SIGNATURE_LIST of entries of one size.
Bytes SignatureList(const Bytes &type, const std::vector<Bytes> &entries) {
  // The format has one size for all entries of a list, taken here from the first, so the entries
  // must be equally long and there must be at least one: front() on an empty vector is undefined.
  // The 16 is the owner GUID before each signature.
  const uint32_t entry_size = 16 + (uint32_t)entries.front().size();
  ByteWriter w;
  // The list header is 28 bytes: the type GUID and three 32-bit sizes, the middle one being a
  // signature header that is absent. Two SHA-256 hashes give entries of 48 bytes and a list size
  // of 28 + 2 * 48 = 124.
  w.Raw(type).U32(28 + entry_size * (uint32_t)entries.size()).U32(0).U32(entry_size);
  for (const Bytes &entry : entries) w.Raw(kOwner).Raw(entry);
  return w.bytes;
}

// The size field covers the device path alone. Optional data has no length of its own and is
// whatever remains after the path, so it must come last.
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

// Builds the 92-byte GPT header, a 64-bit partition count and one 128-byte entry, 228 bytes in
// all. The entry starts at byte 100 and its unique GUID at 116, offsets the tampering case below
// relies on.
Bytes Gpt() {
  ByteWriter w;
  // After the signature come revision, header size, the header checksum and a reserved field, then
  // the LBAs of the header, its backup, and the first and last usable blocks. The checksums stay
  // zero, and the expected text does not mention them.
  w.Ascii("EFI PART").U32(0x10000).U32(92).U32(0).U32(0).U64(1).U64(2047).U64(34).U64(2014);
  // These are the disk GUID, the LBA of the entry array, the number and size of its entries, and
  // the array's checksum. The 128 entries are the table's capacity, while the count that follows
  // says how many are in the event.
  w.Raw(kDiskGuid).U64(2).U32(128).U32(128).U32(0);
  w.U64(1);  // NumberOfPartitions
  w.Raw(kEspType).Raw(Bytes(16, 0xCD)).U64(2048).U64(4095).U64(1).Ucs2("EFI system");
  // The name field is 72 bytes wide. The entry's fixed fields take 56 and the ten UCS-2 characters
  // 20, which leaves 52 zero bytes to fill the 128.
  w.Raw(Bytes(128 - 56 - 20, 0));
  return w.bytes;
}

// The text of the event's data; how the decoder wrote it is checked too.
std::string Decoded(uint32_t type, const Bytes &data, unsigned uintn = 8, uint32_t pcr = 7) {
  std::string text;
  eventlog::TextSink sink(text, "");
  eventlog::EventDataDecoder decoder(uintn);
  decoder.Describe(pcr, type, data.data(), data.size(), sink);
  test::DataSinkCheck check;
  decoder.Describe(pcr, type, data.data(), data.size(), check);
  EXPECT_EQ(check.Fault(), "") << text;
  return text;
}

// --- decoded events against the text they give ---

struct DecodedCase {
  const char *name;
  uint32_t type;
  Bytes data;
  std::string text;
  // Width in bytes of a UINTN in the firmware that wrote the log. The half-width image load case
  // leaves it at 8 on purpose: its fixed fields take 20 bytes and the event only 28, too few for
  // the 32 bytes of the wide layout, so the decoder has to settle on the narrow one itself.
  unsigned uintn = 8;
};

class DecodedEventTest : public ::testing::TestWithParam<DecodedCase> {};

TEST_P(DecodedEventTest, ShowsWhatTheDataSays) {
  // The whole text is compared, line ends and indentation included, so any change to the report's
  // wording shows up here.
  EXPECT_EQ(Decoded(GetParam().type, GetParam().data, GetParam().uintn), GetParam().text);
}

// Used by the load option, image load, digest and summary tests, so a change moves sizes in
// several of them. It is 12 + 6 + 42 + 48 + 4 = 112 bytes. Objects at namespace scope are
// initialised in order of definition, so it has to stay below kDiskGuid and kEnd.
const Bytes kBootPath = Path({PciRoot(), Pci(0x1F, 2), GptPartition(1, 0x800, 0x100000, kDiskGuid),
                              FilePath("\\EFI\\BOOT\\BOOTX64.EFI"), kEnd});

// Some numbers are derived. Boot0003's size of 158 is 6 bytes of fixed fields, 38 for the
// terminated description, 112 for kBootPath and 2 of optional data. The cut image load has 19
// bytes because even the narrow layout needs 20. In the overrunning variable the name claims 4
// characters and the data 1000 bytes, but only 4 bytes follow the header, so the event falls back
// to hex. The long hex case has 100 bytes, of which the text shows the first ones and the total.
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

// --- every kind of record, and what does not fit its layout ---

constexpr uint32_t kEvPostCode = 0x01, kEvAction = 0x05, kEvEventTag = 0x06,
                   kEvTableOfDevices = 0x0B, kEvIpl = 0x0D, kEvNonhostInfo = 0x11,
                   kEvOmitBootDeviceEvents = 0x12, kEvEfiPlatformFirmwareBlob = 0x80000008,
                   kEvEfiHandoffTables2 = 0x8000000B, kEvEfiGptEvent2 = 0x8000000D,
                   kEvEfiSpdmFirmwareBlob = 0x800000E1, kEvEfiSpdmFirmwareConfig = 0x800000E2;

const Bytes kShimLock = {0x50, 0xAB, 0x5D, 0x60, 0x46, 0xE0, 0x00, 0x43,
                         0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23};
const Bytes kAcpi20Table = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                            0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
const Bytes kShellPath = Path({FilePath("\\Shell.efi"), kEnd});
// 4 + 2 + 12 ("Shell" and its NUL) + 30 bytes.
const Bytes kShellOption = LoadOption(1, "Shell", kShellPath);

// SP800-155's platform and firmware fields: maker 11129, the manifest GUID
// kOwner, "Maker", "Model", "1", "FW", 11129, "2.7" (sized, with NULs).
ByteWriter Sp800155(std::string_view signature) {
  ByteWriter w;
  w.Ascii(signature).U32(11129).Raw(kOwner);
  w.U8(5).Ascii("Maker").U8(5).Ascii("Model").U8(1).Ascii("1").U8(2).Ascii("FW");
  w.U32(11129).U8(3).Ascii("2.7");
  return w;
}
constexpr const char *kSp800155Fields =
    "platform manufacturer ID: 11129\n"
    "reference manifest GUID: 11111111-1111-1111-1111-111111111111\n"
    "platform manufacturer: \"Maker\"\n"
    "platform model: \"Model\"\n"
    "platform version: \"1\"\n"
    "firmware manufacturer: \"FW\"\n"
    "firmware manufacturer ID: 11129\n"
    "firmware version: \"2.7\"\n";

// An SPDM measurement block in DMTF's form: index, format 1, size, value
// type, value size, value.
Bytes MeasurementBlock(uint8_t index, uint8_t value_type, const Bytes &value) {
  return ByteWriter()
      .U8(index)
      .U8(1)
      .U16((uint16_t)(3 + value.size()))
      .U8(value_type)
      .U16((uint16_t)value.size())
      .Raw(value)
      .bytes;
}
// A PCI device's context: version, length, vendor, device, revision, class
// code (programming interface, subclass, base class), subsystem vendor and ID.
const Bytes kPciContext = ByteWriter()
                              .U16(0)
                              .U16(16)
                              .U16(0x8086)
                              .U16(0x0A54)
                              .U8(0x05)
                              .Raw({0x02, 0x08, 0x01})
                              .U16(0x8086)
                              .U16(0x4712)
                              .bytes;
constexpr const char *kPciContextText =
    "device context:\n"
    "  version: 0\n"
    "  length: 16\n"
    "  vendor ID: 0x8086\n"
    "  device ID: 0xa54\n"
    "  revision ID: 0x5\n"
    "  class code: 0x10802\n"
    "  subsystem vendor ID: 0x8086\n"
    "  subsystem ID: 0x4712\n";
// "SPDM Device Sec2" up to its device path, for a PCI device.
ByteWriter DeviceSec2(uint8_t auth_state, uint32_t sub_type, uint32_t sub_length) {
  const Bytes path = Path({PciRoot(), Pci(1, 0), kEnd});
  ByteWriter w;
  w.Ascii("SPDM Device Sec2").U16(2).U8(auth_state).U8(0).U32(100).U32(1).U32(sub_type);
  w.U32(sub_length).U64(0x77).U64(path.size()).Raw(path);
  return w;
}
constexpr const char *kDeviceSec2Header =
    "signature: \"SPDM Device Sec2\"\n"
    "version: 2\n";
constexpr const char *kDeviceSec2Path =
    "length: 100\n"
    "device type: 1 (PCI)\n"
    "sub header UID: 0x77\n"
    "device path: PciRoot(0x0)/Pci(0x1,0x0)\n";

const std::string kGptHeaderText =
    "disk GUID: ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB\n"
    "revision: 0x10000\n"
    "header LBA: 1\n"
    "backup LBA: 2047\n"
    "first usable LBA: 34\n"
    "last usable LBA: 2014\n"
    "entries LBA: 2\n"
    "entries: 128\n"
    "entry size: 128\n";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, DecodedEventTest,
    ::testing::Values(
        // --- variables ---
        DecodedCase{"SetupModeInUserMode", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SetupMode", {0}),
                    "variable: \"SetupMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 0 (user mode)\n"},
        DecodedCase{"SetupModeInSetupMode", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SetupMode", {1}),
                    "variable: \"SetupMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 1 (setup mode)\n"},
        DecodedCase{"AuditModeOnAndOff", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "AuditMode", {1}),
                    "variable: \"AuditMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 1 (audit mode)\n"},
        DecodedCase{"DeployedModeOff", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "DeployedMode", {0}),
                    "variable: \"DeployedMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 0 (off)\n"},
        DecodedCase{"SecureBootDisabled", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SecureBoot", {0}),
                    "variable: \"SecureBoot\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 0 (disabled)\n"},
        DecodedCase{"SecureBootOfAnotherValue", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SecureBoot", {2}),
                    "variable: \"SecureBoot\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 2 (unknown)\n"},
        DecodedCase{"SecureBootOfTwoBytesIsBytes", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "SecureBoot", {1, 0}),
                    "variable: \"SecureBoot\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 2\n"
                    "value: 0100\n"},
        DecodedCase{"BootNextIsAnOptionNumber", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "BootNext", {0x0A, 0x00}),
                    "variable: \"BootNext\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 2\n"
                    "value: 0xa\n"},
        DecodedCase{"BootCurrentOfThreeBytesIsBytes", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "BootCurrent", {1, 2, 3}),
                    "variable: \"BootCurrent\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 3\n"
                    "value: 010203\n"},
        DecodedCase{"DriverOrderListsOptionNumbers", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "DriverOrder", {0x01, 0x00, 0xFF, 0xFF}),
                    "variable: \"DriverOrder\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 4\n"
                    "order: 0001, FFFF\n"},
        // A name longer than half the bytes left.
        DecodedCase{"VariableWhoseNameRunsPastTheEvent", kEvEfiVariableDriverConfig,
                    ByteWriter().Raw(kGlobalVariable).U64(3).U64(0).Ucs2("PK").bytes,
                    "problem: the data is not a UEFI_VARIABLE_DATA: its lengths run past the "
                    "event\n"
                    "data: 61dfe48bca93d211aa0d00e098032b8c0300000000000000000000000000000050"
                    "004b00\n"},
        DecodedCase{"BootOrderOfAnOddSizeIsBytes", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "DriverOrder", {1, 0, 2}),
                    "variable: \"DriverOrder\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 3\n"
                    "value: 010002\n"},
        DecodedCase{"MokListTrustedSaysWhetherMokListIsTrusted", kEvEfiVariableAuthority,
                    Variable(kShimLock, "MokListTrusted", {1}),
                    "variable: \"MokListTrusted\"\n"
                    "vendor: 605DAB50-E046-4300-ABB6-3DD810DD8B23 (SHIM_LOCK_GUID)\n"
                    "size: 1\n"
                    "value: 1 (trusted)\n"},
        DecodedCase{"MokListNotTrusted", kEvEfiVariableAuthority,
                    Variable(kShimLock, "MokListTrusted", {0}),
                    "variable: \"MokListTrusted\"\n"
                    "vendor: 605DAB50-E046-4300-ABB6-3DD810DD8B23 (SHIM_LOCK_GUID)\n"
                    "size: 1\n"
                    "value: 0 (not trusted)\n"},
        DecodedCase{"SbatLevelIsText", kEvEfiVariableAuthority,
                    Variable(kShimLock, "SbatLevel", ByteWriter().Ascii("sbat,1,2022052400\n").bytes),
                    "variable: \"SbatLevel\"\n"
                    "vendor: 605DAB50-E046-4300-ABB6-3DD810DD8B23 (SHIM_LOCK_GUID)\n"
                    "size: 18\n"
                    "value: \"sbat,1,2022052400\\x0a\"\n"},
        DecodedCase{"OtherVariableOfUcs2Text", kEvEfiVariableDriverConfig,
                    Variable(kOwner, "Vendor", ByteWriter().Ucs2("On").U16(0).bytes),
                    "variable: \"Vendor\"\n"
                    "vendor: 11111111-1111-1111-1111-111111111111\n"
                    "size: 6\n"
                    "UCS-2 value: \"On\"\n"},
        DecodedCase{
            "LoadOptionAttributesAreNamed", kEvEfiVariableBoot,
            Variable(kGlobalVariable, "SysPrep000A", LoadOption(0x10B, "Shell", kShellPath)),
            "variable: \"SysPrep000A\"\n"
            "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
            "size: 48\n"
            "load option:\n"
            "  attributes: 0x10b (active, force reconnect, hidden, application)\n"
            "  description: \"Shell\"\n"
            "  device path: \\Shell.efi\n"},
        DecodedCase{
            "InactiveLoadOption", kEvEfiVariableBoot,
            Variable(kGlobalVariable, "PlatformRecovery0000", LoadOption(0, "Shell", kShellPath)),
            "variable: \"PlatformRecovery0000\"\n"
            "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
            "size: 48\n"
            "load option:\n"
            "  attributes: 0x0 (inactive)\n"
            "  description: \"Shell\"\n"
            "  device path: \\Shell.efi\n"},
        // Only the category's value 0x100 is an application (0x200 is not).
        DecodedCase{
            "ForceReconnectOfAnotherCategory", kEvEfiVariableBoot,
            Variable(kGlobalVariable, "Driver0001", LoadOption(0x202, "Shell", kShellPath)),
            "variable: \"Driver0001\"\n"
            "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
            "size: 48\n"
            "load option:\n"
            "  attributes: 0x202 (force reconnect)\n"
            "  description: \"Shell\"\n"
            "  device path: \\Shell.efi\n"},
        DecodedCase{"HiddenOnly", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot0001", LoadOption(0x8, "Shell", kShellPath)),
                    "variable: \"Boot0001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 48\n"
                    "load option:\n"
                    "  attributes: 0x8 (hidden)\n"
                    "  description: \"Shell\"\n"
                    "  device path: \\Shell.efi\n"},
        DecodedCase{"LoadOptionWhoseDescriptionHasNoNul", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot0001",
                             ByteWriter().U32(1).U16(4).Ucs2("Sh").bytes),
                    "variable: \"Boot0001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 10\n"
                    "problem: the data is not an EFI_LOAD_OPTION: its description or device "
                    "path runs past it\n"
                    "value: 01000000040053006800\n"},
        DecodedCase{"LoadOptionWhosePathRunsPastIt", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot0001",
                             ByteWriter().U32(1).U16(9).Ucs2("S").U16(0).Raw(kEnd).bytes),
                    "variable: \"Boot0001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 14\n"
                    "problem: the data is not an EFI_LOAD_OPTION: its description or device "
                    "path runs past it\n"
                    "value: 010000000900530000007fff0400\n"},
        // Names that are not a number of four hexadecimal digits are no options.
        DecodedCase{"BootNameOfThreeDigitsIsNoOption", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot001", {0xAB}),
                    "variable: \"Boot001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: ab\n"},
        DecodedCase{"BootNameOfANonHexDigitIsNoOption", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot00G1", {0xAB}),
                    "variable: \"Boot00G1\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: ab\n"},
        // Seven characters, the data's first a digit: still no option.
        DecodedCase{"BootNameOfThreeDigitsBeforeADigit", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot001", ByteWriter().U16('1').U16(0).bytes),
                    "variable: \"Boot001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 4\n"
                    "value: \"1\"\n"},
        DecodedCase{"BootNameOfANonHexLastDigitIsNoOption", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot000G", {0xAB}),
                    "variable: \"Boot000G\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: ab\n"},
        DecodedCase{"BootNameOfAnotherPrefixIsNoOption", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boos0001", {0xAB}),
                    "variable: \"Boos0001\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: ab\n"},
        DecodedCase{"BootOptionOfLowercaseDigits", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Bootfa0b", kShellOption),
                    "variable: \"Bootfa0b\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 48\n"
                    "load option:\n"
                    "  attributes: 0x1 (active)\n"
                    "  description: \"Shell\"\n"
                    "  device path: \\Shell.efi\n"},
        // TCG 1.2 firmware measured BootOrder with every Boot#### after it.
        DecodedCase{"PackedBootOrderShowsEveryVariable", kEvEfiVariableBoot,
                    ByteWriter()
                        .Raw(Variable(kGlobalVariable, "BootOrder", {0x01, 0x00, 0x02, 0x00}))
                        .Raw(Variable(kGlobalVariable, "Boot0001", kShellOption))
                        .Raw(Variable(kGlobalVariable, "Boot0002",
                                      LoadOption(0x10B, "Other", kShellPath)))
                        .Raw(Bytes(40, 0))
                        .bytes,
                    "variable: \"BootOrder\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 4\n"
                    "order: 0001, 0002\n"
                    "following variable 1:\n"
                    "  variable: \"Boot0001\"\n"
                    "  vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "  size: 48\n"
                    "  load option:\n"
                    "    attributes: 0x1 (active)\n"
                    "    description: \"Shell\"\n"
                    "    device path: \\Shell.efi\n"
                    "following variable 2:\n"
                    "  variable: \"Boot0002\"\n"
                    "  vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "  size: 48\n"
                    "  load option:\n"
                    "    attributes: 0x10b (active, force reconnect, hidden, application)\n"
                    "    description: \"Other\"\n"
                    "    device path: \\Shell.efi\n"
                    "bytes after variables: " + std::string(80, '0') + "\n"},
        DecodedCase{"VariableCutAfterTheFirstIsBytes", kEvEfiVariableBoot,
                    ByteWriter()
                        .Raw(Variable(kGlobalVariable, "BootOrder", {0x01, 0x00}))
                        .Raw(kGlobalVariable)
                        .U64(8)
                        .U64(100)
                        .bytes,
                    "variable: \"BootOrder\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 2\n"
                    "order: 0001\n"
                    "bytes after variable: 61dfe48bca93d211aa0d00e098032b8c0800000000000000"
                    "6400000000000000\n"},
        // --- strings: command lines, tagged events ---
        DecodedCase{"SystemdBootCommandLineWithItsNulAByteShort", kEvIpl,
                    ByteWriter().Ucs2("initrd=\\initrd.img root=/dev/sda2 quiet").U8(0).bytes,
                    "UCS-2 string: \"initrd=\\initrd.img root=/dev/sda2 quiet\"\n"},
        DecodedCase{"Utf16CommandLineBeyondAscii", kEvIpl,
                    ByteWriter()
                        .Ucs2("caf")
                        .U16(0x00E9)
                        .Ucs2(" \t")
                        .U16(0xD83D)
                        .U16(0xDE00)
                        .U16(0)
                        .U16(0)
                        .bytes,
                    "UCS-2 string: \"caf\xC3\xA9 \\x09\xF0\x9F\x98\x80\"\n"},
        DecodedCase{"AsciiCommandLine", kEvIpl, ByteWriter().Ascii("grub_cmd: linux /vmlinuz").bytes,
                    "string: \"grub_cmd: linux /vmlinuz\"\n"},
        // Binary data: mostly other scripts, a lone surrogate, a control, an
        // odd byte that is no NUL.
        DecodedCase{"Utf16MostlyBeyondAsciiIsBytes", kEvIpl,
                    ByteWriter().U16(0x4E2D).U16(0x6587).Ucs2("a").bytes,
                    "data: 2d4e87656100\n"},
        DecodedCase{"Utf16WithALoneSurrogateIsBytes", kEvIpl,
                    ByteWriter().Ucs2("ab").U16(0xD800).Ucs2("c").bytes,
                    "data: 6100620000d86300\n"},
        DecodedCase{"Utf16WithALoneLowSurrogateIsBytes", kEvIpl,
                    ByteWriter().Ucs2("ab").U16(0xDC00).bytes, "data: 6100620000dc\n"},
        DecodedCase{"Utf16WithAControlIsBytes", kEvIpl,
                    ByteWriter().Ucs2("a").U16(0x1B).Ucs2("b").bytes, "data: 61001b006200\n"},
        DecodedCase{"Utf16WithAC1ControlIsBytes", kEvIpl,
                    ByteWriter().Ucs2("ab").U16(0x9B).bytes, "data: 610062009b00\n"},
        DecodedCase{"Utf16WithANoncharacterIsBytes", kEvIpl,
                    ByteWriter().Ucs2("ab").U16(0xFFFE).bytes, "data: 61006200feff\n"},
        DecodedCase{"OddUtf16WhoseLastByteIsNoNulIsBytes", kEvIpl,
                    ByteWriter().Ucs2("ab").U8(1).bytes, "data: 6100620001\n"},
        DecodedCase{"TaggedEventOfText", kEvEventTag,
                    ByteWriter().U32(0x8F3B22EC).U32(13).Ascii("Linux initrd").U8(0).bytes,
                    "tag ID: 0x8f3b22ec\n"
                    "tag size: 13\n"
                    "tag string: \"Linux initrd\"\n"},
        DecodedCase{"TaggedEventOfUtf16Text", kEvEventTag,
                    ByteWriter().U32(0x8F3B22ED).U32(26).Ucs2("quiet splash").U16(0).bytes,
                    "tag ID: 0x8f3b22ed\n"
                    "tag size: 26\n"
                    "UCS-2 tag string: \"quiet splash\"\n"},
        DecodedCase{"TaggedEventOfBinaryData", kEvEventTag,
                    ByteWriter().U32(7).U32(4).Raw({0, 1, 2, 3}).bytes,
                    "tag ID: 0x7\n"
                    "tag size: 4\n"
                    "tag data: 00010203\n"},
        DecodedCase{"TaggedEventOfNoData", kEvEventTag, ByteWriter().U32(1).U32(0).bytes,
                    "tag ID: 0x1\n"
                    "tag size: 0\n"
                    "tag data: (none)\n"},
        DecodedCase{"TaggedEventWithBytesAfterIt", kEvEventTag,
                    ByteWriter().U32(1).U32(1).Raw({0xAA, 0xBB}).bytes,
                    "tag ID: 0x1\n"
                    "tag size: 1\n"
                    "tag data: aa\n"
                    "bytes after tag: bb\n"},
        DecodedCase{"TaggedEventRunningPastTheEvent", kEvEventTag,
                    ByteWriter().U32(1).U32(9).Raw({1, 2}).bytes,
                    "tag ID: 0x1\n"
                    "tag size: 9\n"
                    "problem: the tagged data runs past the event\n"
                    "tag data: 0102\n"},
        DecodedCase{"TaggedEventShorterThanItsHeader", kEvEventTag, Bytes{1, 2, 3},
                    "data: 010203\n"},
        // --- actions, separators, signed records ---
        DecodedCase{"ActionWithItsNulShown", kEvAction,
                    ByteWriter().Ascii("Start Option ROM Scan").U8(0).bytes,
                    "string: \"Start Option ROM Scan\\x00\"\n"},
        DecodedCase{"OmitBootDeviceEvents", kEvOmitBootDeviceEvents,
                    ByteWriter().Ascii("BOOT ATTEMPTS OMITTED").bytes,
                    "string: \"BOOT ATTEMPTS OMITTED\"\n"},
        DecodedCase{"NormalSeparator", kEvSeparator, Bytes(4, 0), "value: 0x0 (normal)\n"},
        DecodedCase{"ErrorSeparatorOfOne", kEvSeparator, Bytes{1, 0, 0, 0}, "value: 0x1 (error)\n"},
        DecodedCase{"SeparatorOfAnotherValue", kEvSeparator, Bytes{0x78, 0x56, 0x34, 0x12},
                    "value: 0x12345678 (not a separator value)\n"},
        DecodedCase{"SeparatorOfTwoBytes", kEvSeparator, Bytes{1, 2}, "data: 0102\n"},
        DecodedCase{"NonHostInfoPaddedWithNuls", kEvNonhostInfo,
                    ByteWriter().Ascii("GCE NonHostInfo").Raw(Bytes(17, 0)).bytes,
                    "string: \"GCE NonHostInfo\"\n"},
        DecodedCase{"SignatureInItsFieldThenData", kEvNonhostInfo,
                    ByteWriter().Ascii("AMD SEV-ES").Raw(Bytes(6, 0)).Raw({1, 2, 3}).bytes,
                    "signature: \"AMD SEV-ES\"\n"
                    "data: 010203\n"},
        DecodedCase{"SignatureOfSixteenCharactersThenData", kEvNonhostInfo,
                    ByteWriter().Ascii("ABCDEFGHIJKLMNOP").Raw({1, 2}).bytes,
                    "signature: \"ABCDEFGHIJKLMNOP\"\n"
                    "data: 0102\n"},
        // No 16-byte field: the NUL after the signature is data.
        DecodedCase{"SignatureWithoutItsFieldKeepsItsNul", kEvNonhostInfo,
                    ByteWriter().Ascii("HASH").U8(0).Raw({9, 9}).bytes,
                    "signature: \"HASH\"\n"
                    "data: 000909\n"},
        DecodedCase{"ThreeCharactersAreNoSignature", kEvNonhostInfo,
                    ByteWriter().Ascii("ABC").U8(0).Raw({1}).bytes, "data: 4142430001\n"},
        // --- firmware blobs, POST codes, hand-off tables, GPT ---
        DecodedCase{"PostCodeOfText", kEvPostCode, ByteWriter().Ascii("ACPI DATA").bytes,
                    "string: \"ACPI DATA\"\n"},
        DecodedCase{"PostCodeOfABlob", kEvPostCode,
                    ByteWriter().U64(0xFFE00000).U64(0x200000).bytes,
                    "base: 0xffe00000\n"
                    "length: 2097152\n"},
        DecodedCase{"PostCodeOfABlobWithADescription", kEvPostCode,
                    ByteWriter().U8(4).Ascii("POST").U64(0xFFE00000).U64(0x1000).bytes,
                    "description: \"POST\"\n"
                    "base: 0xffe00000\n"
                    "length: 4096\n"},
        DecodedCase{"PostCodeOfOtherBytes", kEvPostCode, Bytes{0x01, 0x02, 0x03},
                    "data: 010203\n"},
        DecodedCase{"FirmwareBlobWithBytesAfterIt", kEvEfiPlatformFirmwareBlob,
                    ByteWriter().U64(0x820000).U64(0xE0000).U8(0xEE).bytes,
                    "base: 0x820000\n"
                    "length: 917504\n"
                    "bytes after blob: ee\n"},
        DecodedCase{"FirmwareBlobCut", kEvEfiPlatformFirmwareBlob, Bytes(15, 0x01),
                    "problem: the data is not a UEFI_PLATFORM_FIRMWARE_BLOB\n"
                    "data: 010101010101010101010101010101\n"},
        DecodedCase{"FirmwareBlob2WhoseDescriptionRunsPastIt", kEvEfiPlatformFirmwareBlob2,
                    ByteWriter().U8(30).Ascii("DXE").bytes,
                    "problem: the data is not a UEFI_PLATFORM_FIRMWARE_BLOB2\n"
                    "data: 1e445845\n"},
        DecodedCase{"HandoffTables2WithADescription", kEvEfiHandoffTables2,
                    ByteWriter()
                        .U8(10)
                        .Ascii("ACPI table")
                        .U64(1)
                        .Raw(kAcpi20Table)
                        .U64(0x7FB7E000)
                        .bytes,
                    "description: \"ACPI table\"\n"
                    "tables: 1\n"
                    "table 1:\n"
                    "  GUID: 8868E871-E4F1-11D3-BC22-0080C73C8881 (EFI_ACPI_20_TABLE_GUID)\n"
                    "  address: 0x7fb7e000\n"},
        // A header of 64-bit UINTNs over 32-bit pointers: the size that fits.
        DecodedCase{"HandoffTablesOf32BitPointers", kEvTableOfDevices,
                    ByteWriter()
                        .U64(2)
                        .Raw(kAcpi20Table)
                        .U32(0xE0000)
                        .Raw(kSmbiosTable)
                        .U32(0xF0000)
                        .bytes,
                    "tables: 2\n"
                    "table 1:\n"
                    "  GUID: 8868E871-E4F1-11D3-BC22-0080C73C8881 (EFI_ACPI_20_TABLE_GUID)\n"
                    "  address: 0xe0000\n"
                    "table 2:\n"
                    "  GUID: EB9D2D31-2D88-11D3-9A16-0090273FC14D (SMBIOS_TABLE_GUID)\n"
                    "  address: 0xf0000\n"},
        DecodedCase{"HandoffTablesOfA32BitHeader", kEvEfiHandoffTables,
                    ByteWriter().U64(1).Raw(kSmbiosTable).U32(0xF0000).bytes,
                    "tables: 1\n"
                    "table 1:\n"
                    "  GUID: EB9D2D31-2D88-11D3-9A16-0090273FC14D (SMBIOS_TABLE_GUID)\n"
                    "  address: 0xf0000\n",
                    4},
        DecodedCase{"HandoffTablesWithBytesAfterThem", kEvEfiHandoffTables,
                    ByteWriter().U64(1).Raw(kSmbiosTable).U64(0xF0000).U8(0x99).bytes,
                    "tables: 1\n"
                    "table 1:\n"
                    "  GUID: EB9D2D31-2D88-11D3-9A16-0090273FC14D (SMBIOS_TABLE_GUID)\n"
                    "  address: 0xf0000\n"
                    "bytes after tables: 99\n"},
        DecodedCase{"HandoffTablesRunningPastTheEvent", kEvEfiHandoffTables,
                    ByteWriter().U64(3).Raw(kSmbiosTable).U64(0xF0000).bytes,
                    "tables: 3\n"
                    "problem: the tables run past the event\n"
                    "table bytes: 312d9deb882dd3119a160090273fc14d00000f0000000000\n"},
        DecodedCase{"HandoffTablesCutInsideTheCount", kEvEfiHandoffTables, Bytes{1, 0, 0},
                    "problem: the data ends inside its table count\n"
                    "data: 010000\n"},
        DecodedCase{"GptOfAnotherSignatureAndHeaderSize", kEvEfiGptEvent2,
                    [] {
                      Bytes gpt = Gpt();
                      gpt[7] = 'X';
                      gpt[12] = 96;
                      return gpt;
                    }(),
                    "signature: \"EFI PARX\"\n"
                    "problem: the header's signature is not \"EFI PART\"\n"
                    "disk GUID: ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB\n"
                    "revision: 0x10000\n"
                    "header size: 96\n"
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
        DecodedCase{"GptCutInsideItsHeader", kEvEfiGptEvent, Bytes(8, 0x45),
                    "problem: the data ends inside its partition table header\n"
                    "data: 4545454545454545\n"},
        DecodedCase{"GptCutBeforeItsPartitionCount", kEvEfiGptEvent,
                    [] {
                      Bytes gpt = Gpt();
                      gpt.resize(92 + 4);
                      return gpt;
                    }(),
                    kGptHeaderText + "problem: the data ends before its partition count\n"},
        // --- EV_NO_ACTION records ---
        DecodedCase{"StartupLocalityFour", kEvNoAction,
                    ByteWriter().Ascii("StartupLocality").U8(0).U8(4).bytes,
                    "signature: \"StartupLocality\"\nlocality: 4\n"},
        DecodedCase{"StartupLocalityOfTwoBytesIsData", kEvNoAction,
                    ByteWriter().Ascii("StartupLocality").U8(0).U8(3).U8(4).bytes,
                    "signature: \"StartupLocality\"\ndata: 0304\n"},
        DecodedCase{"StartupLocalityWithoutALocality", kEvNoAction,
                    ByteWriter().Ascii("StartupLocality").U8(0).bytes,
                    "signature: \"StartupLocality\"\n"},
        DecodedCase{"Sp800155Event", kEvNoAction,
                    Sp800155(std::string_view("SP800-155 Event\0", 16)).bytes,
                    Cat({"signature: \"SP800-155 Event\"\n", kSp800155Fields})},
        DecodedCase{"Sp800155Event2WithBytesAfterIt", kEvNoAction,
                    Sp800155("SP800-155 Event2").U8(0x42).bytes,
                    Cat({"signature: \"SP800-155 Event2\"\n", kSp800155Fields,
                         "bytes after record: 42\n"})},
        DecodedCase{"Sp800155Event3LocatedByADevicePathAndAVariable", kEvNoAction,
                    Sp800155("SP800-155 Event3")
                        .U32(2)
                        .U32((uint32_t)Path({FilePath("\\rim.bin"), kEnd}).size())
                        .Raw(Path({FilePath("\\rim.bin"), kEnd}))
                        .U32(3)
                        .U32(16 + 14)
                        .Raw(kGlobalVariable)
                        .Ucs2("RimCert")
                        .bytes,
                    Cat({"signature: \"SP800-155 Event3\"\n", kSp800155Fields,
                         "RIM locator:\n"
                         "  type: 2 (device path)\n"
                         "  device path: \\rim.bin\n"
                         "platform certificate locator:\n"
                         "  type: 3 (UEFI variable)\n"
                         "  vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                         "  variable: \"RimCert\"\n"})},
        DecodedCase{"Sp800155Event3OfRawDataAndAShortVariable", kEvNoAction,
                    Sp800155("SP800-155 Event3")
                        .U32(0)
                        .U32(2)
                        .Raw({1, 2})
                        .U32(3)
                        .U32(4)
                        .Raw({1, 2, 3, 4})
                        .U8(0x77)
                        .bytes,
                    Cat({"signature: \"SP800-155 Event3\"\n", kSp800155Fields,
                         "RIM locator:\n"
                         "  type: 0 (raw data)\n"
                         "  data: 0102\n"
                         "platform certificate locator:\n"
                         "  type: 3 (UEFI variable)\n"
                         "  data: 01020304\n"
                         "bytes after record: 77\n"})},
        DecodedCase{"Sp800155Event3OfAnUnknownLocator", kEvNoAction,
                    Sp800155("SP800-155 Event3").U32(4).U32(1).Raw({9}).U32(1).U32(0).bytes,
                    Cat({"signature: \"SP800-155 Event3\"\n", kSp800155Fields,
                         "RIM locator:\n"
                         "  type: 4 (unknown)\n"
                         "  data: 09\n"
                         "platform certificate locator:\n"
                         "  type: 1 (URI)\n"})},
        DecodedCase{"Sp800155Event3WhoseLocatorRunsPastIt", kEvNoAction,
                    Sp800155("SP800-155 Event3").U32(1).U32(20).Ascii("https://").bytes,
                    Cat({"signature: \"SP800-155 Event3\"\n", kSp800155Fields,
                         "problem: the record ends inside its locators\n"})},
        DecodedCase{"Sp800155EventCutInsideItsFields", kEvNoAction,
                    ByteWriter().Ascii("SP800-155 Event2").U32(1).U8(9).bytes,
                    "signature: \"SP800-155 Event2\"\n"
                    "problem: the record ends inside its platform and firmware fields\n"
                    "data: 0100000009\n"},
        DecodedCase{"NvIndexInstance", kEvNoAction,
                    ByteWriter().Ascii("NvIndexInstance").U8(0).U16(1).Raw(Bytes(6, 0)).U8(0xAA).bytes,
                    "signature: \"NvIndexInstance\"\n"
                    "version: 1\n"
                    "data: aa\n"},
        DecodedCase{"NvIndexDynamic", kEvNoAction,
                    ByteWriter()
                        .Ascii("NvIndexDynamic")
                        .U16(0)
                        .U16(1)
                        .Raw(Bytes(6, 0))
                        .U64(0x1234)
                        .U16(4)
                        .Ascii("desc")
                        .U16(2)
                        .Raw({1, 2})
                        .bytes,
                    "signature: \"NvIndexDynamic\"\n"
                    "version: 1\n"
                    "UID: 0x1234\n"
                    "description: \"desc\"\n"
                    "NV data: 0102\n"},
        DecodedCase{"NvIndexDynamicWhoseFieldsDoNotFit", kEvNoAction,
                    ByteWriter()
                        .Ascii("NvIndexDynamic")
                        .U16(0)
                        .U16(2)
                        .Raw(Bytes(6, 0))
                        .U64(0x1234)
                        .U16(9)
                        .Ascii("de")
                        .bytes,
                    "signature: \"NvIndexDynamic\"\n"
                    "version: 2\n"
                    "data: 341200000000000009006465\n"},
        DecodedCase{"NvIndexCutInsideItsVersion", kEvNoAction,
                    ByteWriter().Ascii("NvIndexInstance").U8(0).U8(1).bytes,
                    "signature: \"NvIndexInstance\"\n"
                    "data: 01\n"},
        DecodedCase{"CryptoAgileHeaderWithItsErrata", kEvNoAction,
                    ByteWriter()
                        .Ascii("Spec ID Event03")
                        .U8(0)
                        .U32(0)
                        .U8(0)
                        .U8(2)
                        .U8(2)
                        .U8(2)
                        .U32(3)
                        .U16(0x0004)
                        .U16(20)
                        .U16(0x000B)
                        .U16(32)
                        .U16(0x0099)
                        .U16(16)
                        .U8(3)
                        .Raw({7, 8, 9})
                        .bytes,
                    "signature: \"Spec ID Event03\"\n"
                    "platform class: 0\n"
                    "spec version: 2.0 errata 2\n"
                    "UINTN size: 2\n"
                    "algorithm 1:\n"
                    "  ID: 0x4 (sha1)\n"
                    "  digest size: 20\n"
                    "algorithm 2:\n"
                    "  ID: 0xb (sha256)\n"
                    "  digest size: 32\n"
                    "algorithm 3:\n"
                    "  ID: 0x99 (unknown)\n"
                    "  digest size: 16\n"
                    "vendor info: 070809\n"},
        DecodedCase{"Tcg12HeaderWithItsErrata", kEvNoAction,
                    ByteWriter()
                        .Ascii("Spec ID Event00")
                        .U8(0)
                        .U32(1)
                        .U8(2)
                        .U8(1)
                        .U8(3)
                        .U8(1)
                        .U8(0)
                        .U8(0x5A)
                        .bytes,
                    "signature: \"Spec ID Event00\"\n"
                    "platform class: 1\n"
                    "spec version: 1.2 errata 3\n"
                    "UINTN size: 1\n"
                    "bytes after header: 5a\n"},
        DecodedCase{"HeaderWhoseAlgorithmsRunPastIt", kEvNoAction,
                    ByteWriter()
                        .Ascii("Spec ID Event03")
                        .U8(0)
                        .U32(0)
                        .U8(0)
                        .U8(2)
                        .U8(0)
                        .U8(2)
                        .U32(2)
                        .U16(0x000B)
                        .U16(32)
                        .bytes,
                    "signature: \"Spec ID Event03\"\n"
                    "platform class: 0\n"
                    "spec version: 2.0 errata 0\n"
                    "UINTN size: 2\n"
                    "problem: the algorithm list runs past the event\n"
                    "bytes after header: 0b002000\n"},
        DecodedCase{"HeaderWhoseVendorInfoRunsPastIt", kEvNoAction,
                    ByteWriter()
                        .Ascii("Spec ID Event03")
                        .U8(0)
                        .U32(0)
                        .U8(0)
                        .U8(2)
                        .U8(0)
                        .U8(2)
                        .U32(0)
                        .U8(5)
                        .bytes,
                    "signature: \"Spec ID Event03\"\n"
                    "platform class: 0\n"
                    "spec version: 2.0 errata 0\n"
                    "UINTN size: 2\n"
                    "problem: the vendor information runs past the event\n"},
        DecodedCase{"UnknownNoActionRecordBySignature", kEvNoAction,
                    ByteWriter().Ascii("Vendor Record").U8(0).U8(0).U8(0).Raw({0xAB}).bytes,
                    "signature: \"Vendor Record\"\n"
                    "data: ab\n"},
        // --- device-security events ---
        DecodedCase{"DeviceSecurityOfAPciDevice", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(60)
                        .U32(1)
                        .U32(1)
                        .Raw(MeasurementBlock(3, 0x01, {1, 2, 3, 4}))
                        .Raw(kPciContext)
                        .bytes,
                    Cat({"signature: \"SPDM Device Sec\"\n"
                         "version: 1\n"
                         "length: 60\n"
                         "SPDM hash algorithm: 0x1 (sha256)\n"
                         "device type: 1 (PCI)\n"
                         "index: 3\n"
                         "measurement format: 0x1\n"
                         "value type: 0x1\n"
                         "value: 01020304\n",
                         kPciContextText})},
        DecodedCase{"DeviceSecurityOfAUsbDevice", kEvEfiSpdmFirmwareConfig,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(44)
                        .U32(2)
                        .U32(2)
                        .U8(0)
                        .U8(0)
                        .U16(2)
                        .Raw({0xCA, 0xFE})
                        .U16(0)
                        .U16(4)
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 44\n"
                    "SPDM hash algorithm: 0x2 (sha384)\n"
                    "device type: 2 (USB)\n"
                    "index: 0\n"
                    "measurement format: 0x0\n"
                    "measurement: cafe\n"
                    "device context:\n"
                    "  data: 00000400\n"},
        DecodedCase{"DeviceSecurityOfNoDeviceAndAnUnknownHash", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(30)
                        .U32(4)
                        .U32(0)
                        .Raw(MeasurementBlock(1, 0x80, {}))
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 30\n"
                    "SPDM hash algorithm: 0x4 (unknown)\n"
                    "device type: 0 (none)\n"
                    "index: 1\n"
                    "measurement format: 0x1\n"
                    "value type: 0x80\n"
                    "value: (none)\n"},
        DecodedCase{"DeviceSecurityOfAnotherDeviceType", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(0)
                        .U32(1)
                        .U32(3)
                        .Raw(MeasurementBlock(1, 0x01, {5}))
                        .Raw(kPciContext)
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 0\n"
                    "SPDM hash algorithm: 0x1 (sha256)\n"
                    "device type: 3 (unknown)\n"
                    "index: 1\n"
                    "measurement format: 0x1\n"
                    "value type: 0x1\n"
                    "value: 05\n"
                    "device context:\n"
                    "  data: 000010008680540a0502080186801247\n"},
        DecodedCase{"DeviceSecurityCutInsideItsHeader", kEvEfiSpdmFirmwareBlob,
                    ByteWriter().Ascii("SPDM Device Sec").U8(0).U16(1).U16(7).U8(9).bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "problem: the record ends inside its header\n"
                    "data: 09\n"},
        DecodedCase{"DeviceSecurityWhoseBlockRunsPastIt", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(0)
                        .U32(1)
                        .U32(1)
                        .U8(1)
                        .U8(1)
                        .U16(40)
                        .Raw({1, 2})
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 0\n"
                    "SPDM hash algorithm: 0x1 (sha256)\n"
                    "device type: 1 (PCI)\n"
                    "problem: the measurement block runs past the record\n"},
        DecodedCase{"DeviceSecurity2OfMeasurementBlocks", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(0, 0, 17)
                        .U16(0x11)
                        .U8(1)
                        .U8(0)
                        .U32(2)
                        .Raw(MeasurementBlock(2, 0x02, {0xAA, 0xBB}))
                        .Raw(kPciContext)
                        .bytes,
                    Cat({kDeviceSec2Header, "auth state: 0 (success)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 0 (SPDM measurement blocks)\n"
                         "  SPDM version: 0x11\n"
                         "  blocks: 1\n"
                         "  hash algorithm: 0x2 (sha384)\n"
                         "  measurement block 1:\n"
                         "    index: 2\n"
                         "    measurement format: 0x1\n"
                         "    value type: 0x2\n"
                         "    value: aabb\n",
                         kPciContextText})},
        DecodedCase{"DeviceSecurity2OfACertificateChain", kEvEfiSpdmFirmwareConfig,
                    DeviceSec2(0xFF, 1, 10).U16(0x12).U8(3).U8(0).U32(1).Raw({0x30, 0x82}).bytes,
                    Cat({kDeviceSec2Header, "auth state: 255 (no SPDM)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 1 (SPDM certificate chain)\n"
                         "  SPDM version: 0x12\n"
                         "  slot: 3\n"
                         "  hash algorithm: 0x1 (sha256)\n"
                         "  certificate chain: 3082\n"})},
        DecodedCase{"DeviceSecurity2OfAnotherSubHeader", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(3, 5, 2).Raw({0xEE, 0xFF}).bytes,
                    Cat({kDeviceSec2Header, "auth state: 3 (failed: no signature)\n",
                         kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 5\n"
                         "  data: eeff\n"})},
        DecodedCase{"DeviceSecurity2WhoseSubHeaderIsCut", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(4, 0, 3).U16(0x11).U8(1).bytes,
                    Cat({kDeviceSec2Header, "auth state: 4 (failed: invalid)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 0 (SPDM measurement blocks)\n"
                         "  SPDM version: 0x11\n"
                         "  blocks: 1\n"
                         "  hash algorithm: 0x0 (unknown)\n"
                         "  problem: the sub-header ends inside its fields\n"})},
        DecodedCase{"DeviceSecurity2CutInsideItsHeader", kEvEfiSpdmFirmwareBlob,
                    ByteWriter().Ascii("SPDM Device Sec2").U16(2).U8(1).U8(0).U32(9).bytes,
                    "signature: \"SPDM Device Sec2\"\n"
                    "problem: the record ends inside its header\n"},
        DecodedCase{"DeviceSecurityOfAnotherSignature", kEvEfiSpdmFirmwareBlob,
                    ByteWriter().Ascii("SPDM Device Sec3").Raw({1}).bytes,
                    "signature: \"SPDM Device Sec3\"\n"
                    "data: 01\n"},
        DecodedCase{"DeviceSecurity2WhoseSubHeaderRunsPastIt", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(9, 0, 50).U16(0x11).bytes,
                    Cat({kDeviceSec2Header, "auth state: 9 (unknown)\n", kDeviceSec2Path,
                         "problem: the sub-header runs past the event\n"
                         "data: 1100\n"})}),
    [](const auto &info) { return std::string(info.param.name); });

// A GPT whose entries take `entry_size` bytes, `partitions` of them said.
Bytes GptOf(uint32_t entry_size, uint64_t partitions, size_t extra = 0) {
  Bytes gpt = Gpt();
  gpt[84] = (uint8_t)entry_size;
  gpt[92] = (uint8_t)partitions;
  gpt.insert(gpt.end(), extra, 0xFF);
  return gpt;
}
// The first 64 bytes of Gpt()'s one entry: the ESP type, the unique GUID,
// LBAs 2048 to 4095, attribute 1, then "EFI " of its name.
const std::string kGptEntryShown =
    "28732ac11ff8d211ba4b00a0c93ec93bcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd000800000000000"
    "0ff0f00000000000001000000000000004500460049002000";

INSTANTIATE_TEST_SUITE_P(
    Layouts, DecodedEventTest,
    ::testing::Values(
        DecodedCase{"AuditModeOff", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "AuditMode", {0}),
                    "variable: \"AuditMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 0 (off)\n"},
        DecodedCase{"DeployedModeOn", kEvEfiVariableDriverConfig,
                    Variable(kGlobalVariable, "DeployedMode", {1}),
                    "variable: \"DeployedMode\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 1\n"
                    "value: 1 (deployed mode)\n"},
        DecodedCase{"LoadOptionOfUcs2OptionalData", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot0004",
                             LoadOption(1, "Shell", kShellPath,
                                        ByteWriter().Ucs2("-nomap").U16(0).bytes)),
                    "variable: \"Boot0004\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 62\n"
                    "load option:\n"
                    "  attributes: 0x1 (active)\n"
                    "  description: \"Shell\"\n"
                    "  device path: \\Shell.efi\n"
                    "  UCS-2 optional data: \"-nomap\"\n"},
        DecodedCase{"LoadOptionOfAMalformedPath", kEvEfiVariableBoot,
                    Variable(kGlobalVariable, "Boot0004",
                             LoadOption(1, "Shell", Bytes{0x04, 0x04, 0x02, 0x00})),
                    "variable: \"Boot0004\"\n"
                    "vendor: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C (EFI_GLOBAL_VARIABLE)\n"
                    "size: 22\n"
                    "load option:\n"
                    "  attributes: 0x1 (active)\n"
                    "  description: \"Shell\"\n"
                    "  device path: <malformed node at byte 0: length 2>\n"
                    "  problem: the device path is malformed\n"},
        // A header of 32-bit UINTNs over 64-bit fields: the size that fits.
        DecodedCase{"ImageLoadOf64BitFieldsUnderA32BitHeader", kEvEfiBootServicesDriver,
                    ByteWriter()
                        .U64(0x1D492018)
                        .U64(12544)
                        .U64(0)
                        .U64(kShellPath.size())
                        .Raw(kShellPath)
                        .bytes,
                    "location: 0x1d492018\n"
                    "length: 12544\n"
                    "link time address: 0x0\n"
                    "device path: \\Shell.efi\n",
                    4},
        DecodedCase{"ImageLoadWithBytesAfterItsPath", kEvEfiBootServicesDriver,
                    ByteWriter()
                        .U64(0x1000)
                        .U64(0x2000)
                        .U64(0)
                        .U64(kShellPath.size())
                        .Raw(kShellPath)
                        .Raw({0xAB, 0xCD, 0xEF})
                        .bytes,
                    "location: 0x1000\n"
                    "length: 8192\n"
                    "link time address: 0x0\n"
                    "device path: \\Shell.efi\n"
                    "bytes after device path: abcdef\n"},
        DecodedCase{"ImageLoadOfAMalformedPath", kEvEfiBootServicesApplication,
                    ByteWriter().U64(0x1000).U64(0x2000).U64(0).U64(4).Raw({1, 1, 9, 0}).bytes,
                    "location: 0x1000\n"
                    "length: 8192\n"
                    "link time address: 0x0\n"
                    "device path: <malformed node at byte 0: length 9>\n"
                    "problem: the device path is malformed\n"},
        DecodedCase{"GptEntriesSmallerThanAnEntry", kEvEfiGptEvent, GptOf(127, 1),
                    Cat({kGptHeaderText.substr(0, kGptHeaderText.size() - 4), "127\n",
                         "partitions: 1\n"
                         "problem: the partition entries do not fit the event\n"
                         "entry bytes: ",
                         kGptEntryShown, "... (128 bytes)\n"})},
        DecodedCase{"GptOfMorePartitionsThanEntries", kEvEfiGptEvent, GptOf(128, 2),
                    Cat({kGptHeaderText,
                         "partitions: 2\n"
                         "problem: the partition entries do not fit the event\n"
                         "entry bytes: ",
                         kGptEntryShown, "... (128 bytes)\n"})},
        DecodedCase{"GptWithBytesAfterItsEntries", kEvEfiGptEvent, GptOf(128, 1, 2),
                    Cat({kGptHeaderText,
                         "partitions: 1\n"
                         "partition 1:\n"
                         "  type: C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI System Partition)\n"
                         "  unique GUID: CDCDCDCD-CDCD-CDCD-CDCD-CDCDCDCDCDCD\n"
                         "  first LBA: 2048\n"
                         "  last LBA: 4095\n"
                         "  attributes: 0x1\n"
                         "  name: \"EFI system\"\n"
                         "bytes after entries: ffff\n"})},
        // An object says its first problem only.
        DecodedCase{"GptOfTwoProblemsSaysTheFirst", kEvEfiGptEvent,
                    [] {
                      Bytes gpt = GptOf(127, 1);
                      gpt[0] = 'X';
                      return gpt;
                    }(),
                    Cat({"signature: \"XFI PART\"\n"
                         "problem: the header's signature is not \"EFI PART\"\n",
                         kGptHeaderText.substr(0, kGptHeaderText.size() - 4), "127\n",
                         "partitions: 1\n"
                         "entry bytes: ",
                         kGptEntryShown, "... (128 bytes)\n"})},
        DecodedCase{"DeviceContextOfAPciDeviceCut", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(0)
                        .U32(1)
                        .U32(1)
                        .Raw(MeasurementBlock(1, 0x01, {}))
                        .Raw(Bytes(kPciContext.begin(), kPciContext.end() - 1))
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 0\n"
                    "SPDM hash algorithm: 0x1 (sha256)\n"
                    "device type: 1 (PCI)\n"
                    "index: 1\n"
                    "measurement format: 0x1\n"
                    "value type: 0x1\n"
                    "value: (none)\n"
                    "device context:\n"
                    "  data: 000010008680540a05020801868012\n"},
        DecodedCase{"DeviceContextWithBytesAfterIt", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(0)
                        .U32(1)
                        .U32(1)
                        .Raw(MeasurementBlock(1, 0x01, {}))
                        .Raw(kPciContext)
                        .U8(0x42)
                        .bytes,
                    Cat({"signature: \"SPDM Device Sec\"\n"
                         "version: 1\n"
                         "length: 0\n"
                         "SPDM hash algorithm: 0x1 (sha256)\n"
                         "device type: 1 (PCI)\n"
                         "index: 1\n"
                         "measurement format: 0x1\n"
                         "value type: 0x1\n"
                         "value: (none)\n",
                         kPciContextText, "  bytes after context: 42\n"})},
        // --- the S-CRTM's version: UCS-2, empty, a GUID, or bytes ---
        DecodedCase{"EmptyUcs2CrtmVersion", kEvSCrtmVersion, Bytes{0, 0}, "UCS-2 string: \"\"\n"},
        DecodedCase{"CrtmVersionOfANulAndAnotherByte", kEvSCrtmVersion, Bytes{0, 5},
                    "data: 0005\n"},
        DecodedCase{"CrtmVersionOfAnotherNulByteFirst", kEvSCrtmVersion, Bytes{5, 0},
                    "data: 0500\n"},
        DecodedCase{"CrtmVersionOfAGuid", kEvSCrtmVersion, kOwner,
                    "GUID: 11111111-1111-1111-1111-111111111111\n"},
        DecodedCase{"CrtmVersionOfSixteenBytesOfUcs2", kEvSCrtmVersion,
                    ByteWriter().Ucs2("1.02.345").bytes, "UCS-2 string: \"1.02.345\"\n"},
        DecodedCase{"CrtmVersionOfSixteenBytesOfAscii", kEvSCrtmVersion,
                    ByteWriter().Ascii("HP 02.07.01 2019").bytes,
                    "string: \"HP 02.07.01 2019\"\n"},
        DecodedCase{"CrtmVersionOfAsciiWithItsNul", kEvSCrtmVersion,
                    ByteWriter().Ascii("1.0.3").U8(0).bytes, "string: \"1.0.3\"\n"},
        // UCS-2 of printable ASCII only, as firmware writes versions.
        DecodedCase{"CrtmVersionBeyondAsciiIsBytes", kEvSCrtmVersion,
                    ByteWriter().Ucs2("1.0").U16(0xE9).U16(0).bytes, "data: 31002e003000e9000000\n"},
        DecodedCase{"CrtmVersionOfNulsOnly", kEvSCrtmVersion, Bytes(4, 0), "data: 00000000\n"},
        // --- SP800-155's fields empty or NULs only ---
        DecodedCase{"Sp800155EventOfEmptyFields", kEvNoAction,
                    ByteWriter()
                        .Ascii("SP800-155 Event2")
                        .U32(0)
                        .Raw(Bytes(16, 0))
                        .U8(0)
                        .U8(1)
                        .U8(0)
                        .U8(2)
                        .U8(0)
                        .U8(0)
                        .U8(0)
                        .U32(0)
                        .U8(1)
                        .Ascii("x")
                        .bytes,
                    "signature: \"SP800-155 Event2\"\n"
                    "platform manufacturer ID: 0\n"
                    "reference manifest GUID: 00000000-0000-0000-0000-000000000000\n"
                    "platform manufacturer: \"\"\n"
                    "platform model: \"\"\n"
                    "platform version: \"\"\n"
                    "firmware manufacturer: \"\"\n"
                    "firmware manufacturer ID: 0\n"
                    "firmware version: \"x\"\n"},
        // --- signatures ---
        DecodedCase{"ControlIsNoSignatureCharacter", kEvNonhostInfo,
                    ByteWriter().Ascii("ABCD").U8(0x1F).U8(0).U8(1).bytes,
                    "data: 414243441f0001\n"},
        DecodedCase{"SignatureOfThirtyTwoCharacters", kEvNonhostInfo,
                    ByteWriter().Ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345").Ascii("6").U8(1).bytes,
                    "data: 4142434445464748494a4b4c4d4e4f505152535455565758595a3031323334353601\n"},
        // --- tagged events of UTF-16 only the command line's rule reads ---
        DecodedCase{"TaggedEventOfUtf16BeyondAsciiWithItsNulAByteShort", kEvEventTag,
                    ByteWriter().U32(0x8F3B22ED).U32(7).Ucs2("r").U16(0xE9).Ucs2("s").U8(0).bytes,
                    "tag ID: 0x8f3b22ed\n"
                    "tag size: 7\n"
                    "UCS-2 tag string: \"r\xC3\xA9s\"\n"},
        DecodedCase{"DeviceSecurity2OfNoAuthentication", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(1, 5, 0).bytes,
                    Cat({kDeviceSec2Header, "auth state: 1 (no authentication)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 5\n"})},
        DecodedCase{"DeviceSecurity2OfNoBinding", kEvEfiSpdmFirmwareBlob, DeviceSec2(2, 5, 0).bytes,
                    Cat({kDeviceSec2Header, "auth state: 2 (no binding)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 5\n"})},
        DecodedCase{"DeviceSecurity2OfAnUnknownAuthState", kEvEfiSpdmFirmwareBlob,
                    DeviceSec2(5, 5, 0).bytes,
                    Cat({kDeviceSec2Header, "auth state: 5 (unknown)\n", kDeviceSec2Path,
                         "sub header:\n"
                         "  type: 5\n"})},
        // A measurement in DMTF's form whose value's size is not its own.
        DecodedCase{"MeasurementWhoseValueSizeIsNotItsSize", kEvEfiSpdmFirmwareBlob,
                    ByteWriter()
                        .Ascii("SPDM Device Sec")
                        .U8(0)
                        .U16(1)
                        .U16(0)
                        .U32(1)
                        .U32(0)
                        .U8(1)
                        .U8(1)
                        .U16(5)
                        .U8(1)
                        .U16(1)
                        .Raw({0xAA, 0xBB})
                        .bytes,
                    "signature: \"SPDM Device Sec\"\n"
                    "version: 1\n"
                    "length: 0\n"
                    "SPDM hash algorithm: 0x1 (sha256)\n"
                    "device type: 0 (none)\n"
                    "index: 1\n"
                    "measurement format: 0x1\n"
                    "measurement: 010100aabb\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// TCG 1.2 firmware's packed variables, up to the most shown.
TEST(DecodedEventTest, PackedVariablesPastTheMostAreBytes) {
  const Bytes one = Variable(kOwner, "A", {});
  ByteWriter w;
  w.Raw(Variable(kGlobalVariable, "BootOrder", {1, 0}));
  for (int i = 0; i < 4097; i++) w.Raw(one);
  const std::string text = Decoded(kEvEfiVariableBoot, w.bytes);
  const std::string tail =
      "following variable 4096:\n"
      "  variable: \"A\"\n"
      "  vendor: 11111111-1111-1111-1111-111111111111\n"
      "  size: 0\n"
      "bytes after variables: 1111111111111111111111111111111101000000000000000000000000000000"
      "4100\n";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(DecodedEventTest, DerIsTakenForACertificateFromItsLength) {
  // A SEQUENCE's length in short and long form, of at least 64 bytes.
  struct Case {
    Bytes header;
    size_t content;
    bool der;
  };
  const Case cases[] = {
      {{0x30, 0x40}, 64, true},
      {{0x30, 0x3F}, 63, false},
      {{0x30, 0x81, 0x40}, 64, true},
      {{0x30, 0x82, 0x00, 0x40}, 64, true},
      {{0x30, 0x84, 0x00, 0x00, 0x00, 0x40}, 64, true},
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x40}, 64, false},  // over 4 length bytes
      {{0x30, 0x80}, 64, false},                                // indefinite
      {{0x31, 0x40}, 64, false},                                // a SET
      {{0x30, 0x41}, 64, false},                                // past the bytes
      {{0x30}, 0, false},                                       // no length
      {{}, 0, false},
  };
  for (const Case &c : cases) {
    Bytes der = c.header;
    der.resize(c.header.size() + c.content, 0x05);
    EXPECT_EQ(eventlog::LooksLikeDer(der), c.der) << testing::PrintToString(c.header);
  }
  // An authority's value too short to be a certificate is its bytes.
  Bytes short_der = {0x30, 0x3F};
  short_der.resize(65, 0x05);
  const std::string text = Decoded(kEvEfiVariableAuthority, Variable(kShimLock, "Shim", short_der));
  EXPECT_NE(text.find("\nvalue: 303f0505"), std::string::npos) << text;
}

// DER of a tag and its content (lengths up to 65535).
Bytes Der(uint8_t tag, const Bytes &content) {
  ByteWriter w;
  w.U8(tag);
  if (content.size() < 0x80) {
    w.U8((uint8_t)content.size());
  } else if (content.size() < 0x100) {
    w.U8(0x81).U8((uint8_t)content.size());
  } else {
    w.U8(0x82).U8((uint8_t)(content.size() >> 8)).U8((uint8_t)content.size());
  }
  return w.Raw(content).bytes;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  ByteWriter w;
  for (const Bytes &part : parts) w.Raw(part);
  return w.bytes;
}
// A Name of one entry: SEQUENCE { SET { SEQUENCE { OID, value } } }.
Bytes NameOf(const Bytes &oid, uint8_t tag, const Bytes &value) {
  return Der(0x30, Der(0x31, Der(0x30, Join({Der(0x06, oid), Der(tag, value)}))));
}
// The fields a certificate's names are read from: serial, signature
// algorithm, issuer, validity, subject.
Bytes CertificateOf(const Bytes &name) {
  return Der(0x30, Der(0x30, Join({Der(0x02, {1}), Der(0x30, {}), name, Der(0x30, {}), name})));
}
const Bytes kCn = {0x55, 0x04, 0x03};

// Every attribute a name may hold with the short name it goes by: X.520's
// (2.5.4.N), PKCS #9's email address, the user ID and domain component of
// RFC 4519, and the EV jurisdictions (1.3.6.1.4.1.311.60.2.1.N).
TEST(DecodedEventTest, CertificateAttributesGoByTheirShortNames) {
  struct Case {
    Bytes oid;
    const char *name;
  };
  const Case cases[] = {
      {{0x55, 0x04, 0x03}, "CN"},
      {{0x55, 0x04, 0x04}, "SN"},
      {{0x55, 0x04, 0x05}, "serialNumber"},
      {{0x55, 0x04, 0x06}, "C"},
      {{0x55, 0x04, 0x07}, "L"},
      {{0x55, 0x04, 0x08}, "ST"},
      {{0x55, 0x04, 0x09}, "street"},
      {{0x55, 0x04, 0x0A}, "O"},
      {{0x55, 0x04, 0x0B}, "OU"},
      {{0x55, 0x04, 0x0C}, "title"},
      {{0x55, 0x04, 0x0D}, "description"},
      {{0x55, 0x04, 0x0F}, "businessCategory"},
      {{0x55, 0x04, 0x11}, "postalCode"},
      {{0x55, 0x04, 0x29}, "name"},
      {{0x55, 0x04, 0x2A}, "GN"},
      {{0x55, 0x04, 0x2B}, "initials"},
      {{0x55, 0x04, 0x2C}, "generationQualifier"},
      {{0x55, 0x04, 0x2D}, "x500UniqueIdentifier"},
      {{0x55, 0x04, 0x2E}, "dnQualifier"},
      {{0x55, 0x04, 0x41}, "pseudonym"},
      {{0x55, 0x04, 0x61}, "organizationIdentifier"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, "emailAddress"},
      {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01}, "UID"},
      {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, "DC"},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x01}, "jurisdictionL"},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x02}, "jurisdictionST"},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x03}, "jurisdictionC"},
      // The first two arcs as 40 * x + y: 0.39, 1.0, 1.39, 2.0.
      {{0x27}, "0.39"},
      {{0x28}, "1.0"},
      {{0x4F}, "1.39"},
      {{0x50}, "2.0"},
      {{0x55, 0x04, 0x10}, "2.5.4.16"},
  };
  for (const Case &c : cases) {
    std::string subject, issuer;
    ASSERT_TRUE(
        eventlog::CertificateNames(CertificateOf(NameOf(c.oid, 0x0C, {'v'})), &subject, &issuer))
        << c.name;
    EXPECT_EQ(subject, std::string(c.name) + "=v");
  }
}

// Names of entries of the other string types, of identifiers with no short
// name, and names that do not decode.
TEST(DecodedEventTest, CertificateNamesOfOtherTypesAndIdentifiers) {
  struct Case {
    const char *name;
    Bytes der;
    const char *text;  // null: the names do not decode
  };
  const Case cases[] = {
      {"NumericString", CertificateOf(NameOf({0x55, 0x04, 0x05}, 0x12, {'0', '1'})),
       "serialNumber=01"},
      {"VisibleString", CertificateOf(NameOf(kCn, 0x1A, {'V', 'i', 's'})), "CN=Vis"},
      // UCS-4 big-endian: U+00E9, and a code point past U+10FFFF.
      {"UniversalString", CertificateOf(NameOf(kCn, 0x1C, {0, 0, 0, 0xE9, 0, 0x11, 0, 0})),
       "CN=\xC3\xA9\xEF\xBF\xBD"},
      // UCS-2 big-endian: a surrogate alone is U+FFFD.
      {"BmpStringOfASurrogate", CertificateOf(NameOf(kCn, 0x1E, {0xD8, 0x00, 0x00, 'A'})),
       "CN=\xEF\xBF\xBD"
       "A"},
      {"UniversalStringOfASurrogate", CertificateOf(NameOf(kCn, 0x1C, {0, 0, 0xDF, 0xFF})),
       "CN=\xEF\xBF\xBD"},
      // 2.100.3: the first arc 2 * 40 + 100, in two bytes.
      {"JointIdentifierPast79", CertificateOf(NameOf({0x81, 0x34, 0x03}, 0x0C, {'x'})),
       "2.100.3=x"},
      {"IdentifierUnderArcZero", CertificateOf(NameOf({0x09, 0x63}, 0x0C, {'y'})), "0.9.99=y"},
      {"AttributeWithoutAShortName", CertificateOf(NameOf({0x55, 0x04, 0x63}, 0x0C, {'z'})),
       "2.5.4.99=z"},
      // An arc of 63 bits at most (2^63 - 1 the last).
      {"LastArcOfTheRange",
       CertificateOf(
           NameOf({0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x0C, {'w'})),
       "1.2.9223372036854775807=w"},
      {"EmptyName", CertificateOf(Der(0x30, {})), ""},
      {"Utf8StringWithALoneContinuationByte", CertificateOf(NameOf(kCn, 0x0C, {'a', 0x80})),
       nullptr},
      {"Utf8StringStartingWithAContinuationByte", CertificateOf(NameOf(kCn, 0x0C, {0x80, 'a'})),
       nullptr},
      {"BmpStringBeforeTheSurrogates", CertificateOf(NameOf(kCn, 0x1E, {0xD7, 0xFF})),
       "CN=\xED\x9F\xBF"},
      {"UniversalStringOfTheLastCodePoint",
       CertificateOf(NameOf(kCn, 0x1C, {0x00, 0x10, 0xFF, 0xFF})), "CN=\xF4\x8F\xBF\xBF"},
      {"EntryThatIsNoSequence",
       CertificateOf(Der(0x30, Der(0x31, Der(0x31, Join({Der(0x06, kCn), Der(0x0C, {'a'})}))))),
       nullptr},
      {"Utf8StringCut", CertificateOf(NameOf(kCn, 0x0C, {0xE2, 0x82})), nullptr},
      {"BmpStringOfAnOddSize", CertificateOf(NameOf(kCn, 0x1E, {0, 'A', 0})), nullptr},
      {"UniversalStringOfAnOddSize", CertificateOf(NameOf(kCn, 0x1C, {0, 0, 0})), nullptr},
      {"OctetStringValue", CertificateOf(NameOf(kCn, 0x04, {'a'})), nullptr},
      {"ArcPastTheRange",
       CertificateOf(
           NameOf({0x2A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0x0C, {'v'})),
       nullptr},
      {"ArcNotInItsShortestForm", CertificateOf(NameOf({0x2A, 0x80, 0x01}, 0x0C, {'u'})), nullptr},
      {"IdentifierEndingInsideAnArc", CertificateOf(NameOf({0x2A, 0x86}, 0x0C, {'t'})), nullptr},
      {"EntryOfThreeElements",
       CertificateOf(Der(
           0x30, Der(0x31, Der(0x30, Join({Der(0x06, kCn), Der(0x0C, {'a'}), Der(0x0C, {'b'})}))))),
       nullptr},
      {"RdnThatIsNoSet",
       CertificateOf(Der(0x30, Der(0x30, Der(0x30, Join({Der(0x06, kCn), Der(0x0C, {'a'})}))))),
       nullptr},
      {"NameThatIsNoSequence", CertificateOf(Der(0x31, {})), nullptr},
  };
  for (const Case &c : cases) {
    std::string subject, issuer;
    const bool decoded = eventlog::CertificateNames(c.der, &subject, &issuer);
    EXPECT_EQ(decoded, c.text != nullptr) << c.name << ": " << subject;
    if (c.text != nullptr) {
      EXPECT_EQ(subject, c.text) << c.name;
      EXPECT_EQ(issuer, c.text) << c.name;
    } else {
      EXPECT_EQ(subject + issuer, "") << c.name;
    }
  }
  // The fields before the names, in their order, with the version first.
  const Bytes name = NameOf(kCn, 0x0C, {'n'});
  std::string subject, issuer;
  EXPECT_TRUE(eventlog::CertificateNames(
      Der(0x30, Der(0x30, Join({Der(0xA0, Der(0x02, {2})), Der(0x02, {1}), Der(0x30, {}), name,
                                Der(0x30, {}), name}))),
      &subject, &issuer));
  EXPECT_EQ(subject, "CN=n");
  for (const Bytes &tbs :
       {Join({Der(0x30, {}), Der(0x30, {}), name, Der(0x30, {}), name}),  // no serial
        Join({Der(0x02, {1}), Der(0x02, {1}), name, Der(0x30, {}), name}),
        Join({Der(0x02, {1}), Der(0x30, {}), name, Der(0x31, {}), name}),
        Join({Der(0x02, {1}), Der(0x30, {}), name, Der(0x30, {})}),  // no subject
        // A version anywhere but first.
        Join({Der(0x02, {1}), Der(0xA0, Der(0x02, {2})), Der(0x30, {}), name, Der(0x30, {}),
              name})}) {
    subject.clear();
    EXPECT_FALSE(eventlog::CertificateNames(Der(0x30, Der(0x30, tbs)), &subject, &issuer));
  }
  EXPECT_FALSE(eventlog::CertificateNames(Der(0x31, Der(0x30, {})), &subject, &issuer));
  EXPECT_FALSE(eventlog::CertificateNames(Der(0x30, Der(0x31, {})), &subject, &issuer));
}

// gtest registers the parameterised cases as "Events/DecodedEventTest", so this plain TEST belongs
// to a separate suite and does not use the fixture class above.
TEST(DecodedEventTest, CertificateListShowsEachEntry) {
  const Bytes cert = Certificate("Test Platform Key", "Test Root");
  Bytes db = SignatureList(kCertX509, {cert});
  const Bytes hashes = SignatureList(kCertSha256, {Bytes(32, 0x01), Bytes(32, 0x02)});
  // A list has a single type, so a database holding both certificates and hashes is two lists laid
  // end to end. The decoder finds the second from the first one's size and restarts the signature
  // numbers there.
  db.insert(db.end(), hashes.begin(), hashes.end());
  // The size line is computed because the DER length of an ECDSA signature varies from run to run.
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
  // The types passed in are plain ASN.1 tags, not MBSTRING_ flags, so OpenSSL stores the bytes as
  // given under that tag and converts nothing. That is how a name with these mixed encodings can
  // be made at all.
  auto add = [&](const char *field, int type, std::string_view bytes, int set) {
    X509_NAME_add_entry_by_txt(subject, field, type, (const unsigned char *)bytes.data(),
                               (int)bytes.size(), -1, set);
  };
  add("C", V_ASN1_PRINTABLESTRING, "DE", 0);
  add("O", V_ASN1_UTF8STRING, "Caf\xC3\xA9 GmbH", 0);                    // UTF-8 beyond ASCII
  // The explicit length is needed because the third byte is null and would end a C string.
  // BMPString is big-endian: 03 A9 is the omega and 00 21 the exclamation mark.
  add("OU", V_ASN1_BMPSTRING, std::string_view("\x03\xA9\x00!", 4), 0);  // UCS-2: "Ω!"
  add("L", V_ASN1_T61STRING, "M\xFCnchen", 0);                           // T.61, read as Latin-1
  add("emailAddress", V_ASN1_IA5STRING, "pk@example.org", 1);            // in the same RDN as L
  add("businessCategory", V_ASN1_UTF8STRING, "Firmware", 0);             // a name OpenSSL gives
  // A dotted number creates the attribute type without registering it, so OBJ_obj2nid gives
  // NID_undef for it below and both readings must fall back to the number.
  add("1.3.6.1.4.1.99999.1", V_ASN1_UTF8STRING, "own", 0);               // no short name anywhere
  X509_set_subject_name(cert.get(), subject);
  // Both setters copy, so the one name serves as subject and issuer and is freed once afterwards.
  X509_set_issuer_name(cert.get(), subject);
  X509_NAME_free(subject);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Bytes der((size_t)i2d_X509(cert.get(), nullptr));
  unsigned char *p = der.data();
  i2d_X509(cert.get(), &p);

  // OpenSSL's own reading of the name, entry by entry, is the reference.
  std::string openssl;
  // This points into the certificate and must not be freed. It is valid as long as cert is.
  const X509_NAME *name = X509_get_subject_name(cert.get());
  for (int e = 0; e < X509_NAME_entry_count(name); e++) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, e);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    char dotted[80];
    // The final 1 asks for the dotted number even where OpenSSL knows a name. It is used only for
    // entries whose nid is NID_undef.
    OBJ_obj2txt(dotted, sizeof(dotted), X509_NAME_ENTRY_get_object(entry), 1);
    unsigned char *utf8 = nullptr;
    // Converts from whichever string type the entry has: the single T.61 byte FC becomes the UTF-8
    // pair C3 BC. OpenSSL allocates the result, which is why each turn of the loop frees it.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    openssl += (e > 0 ? ", " : "") + std::string(nid == NID_undef ? dotted : OBJ_nid2sn(nid)) +
               "=" + std::string((const char *)utf8, (size_t)length);
    OPENSSL_free(utf8);
  }

  std::string subject_text, issuer_text;
  // An ASSERT, since the comparisons after it mean nothing if the names could not be read.
  ASSERT_TRUE(eventlog::CertificateNames(der, &subject_text, &issuer_text));
  EXPECT_EQ(subject_text, openssl);
  // The literal is checked as well as OpenSSL's reading, so a change in either the library's
  // conversion or OpenSSL's short names is noticed rather than followed.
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

TEST(DecodedEventTest, AuthorityEntryShowsItsOwnerAndItsCertificate) {
  const Bytes cert = Certificate("Signer", "Root");
  const std::string vendor =
      "vendor: D719B2CB-3D3A-4596-A3BC-DAD00E67656F (EFI_IMAGE_SECURITY_DATABASE_GUID)\n";
  const Bytes entry = ByteWriter().Raw(kOwner).Raw(cert).bytes;
  EXPECT_EQ(Decoded(kEvEfiVariableAuthority, Variable(kImageSecurityDatabase, "db", entry)),
            "variable: \"db\"\n" + vendor + "size: " + std::to_string(entry.size()) +
                "\n"
                "owner: 11111111-1111-1111-1111-111111111111\n"
                "subject: \"O=Ferncliff, CN=Signer\"\n"
                "issuer: \"O=Ferncliff, CN=Root\"\n");
  // shim's: the certificate alone.
  EXPECT_EQ(Decoded(kEvEfiVariableAuthority, Variable(kShimLock, "Shim", cert)),
            "variable: \"Shim\"\n"
            "vendor: 605DAB50-E046-4300-ABB6-3DD810DD8B23 (SHIM_LOCK_GUID)\n"
            "size: " +
                std::to_string(cert.size()) +
                "\n"
                "subject: \"O=Ferncliff, CN=Signer\"\n"
                "issuer: \"O=Ferncliff, CN=Root\"\n");
  // DER that is no certificate: said, and shown as bytes.
  Bytes junk = {0x30, 0x40};
  junk.resize(66, 0x05);
  EXPECT_EQ(Decoded(kEvEfiVariableAuthority, Variable(kShimLock, "Shim", junk)),
            "variable: \"Shim\"\n"
            "vendor: 605DAB50-E046-4300-ABB6-3DD810DD8B23 (SHIM_LOCK_GUID)\n"
            "size: 66\n"
            "problem: the certificate does not read as X.509\n"
            "certificate: 3040050505050505050505050505050505050505050505050505050505050505"
            "0505050505050505050505050505050505050505050505050505050505050505... (66 bytes)\n");
  // The same certificate in a driver configuration event is the variable's value.
  const std::string text =
      Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbq", entry));
  EXPECT_NE(text.find("\nvalue: 1111111111111111111111111111111130"), std::string::npos) << text;
}

// Which variables read as signature databases: by vendor and name.
TEST(DecodedEventTest, SignatureDatabasesAreKnownByVendorAndName) {
  const Bytes list = SignatureList(kCertSha256, {Bytes(32, 0x01)});
  struct Case {
    const Bytes &vendor;
    const char *name;
    bool database;
  };
  const Case cases[] = {
      {kGlobalVariable, "PK", true},
      {kGlobalVariable, "KEK", true},
      {kImageSecurityDatabase, "db", true},
      {kImageSecurityDatabase, "dbx", true},
      {kImageSecurityDatabase, "dbt", true},
      {kImageSecurityDatabase, "dbr", true},
      {kShimLock, "MokList", true},
      {kShimLock, "MokListX", true},
      {kShimLock, "MokListRT", true},
      {kShimLock, "MokListXRT", true},
      {kGlobalVariable, "db", false},
      {kImageSecurityDatabase, "PK", false},
      {kImageSecurityDatabase, "KEK", false},
      {kGlobalVariable, "MokList", false},
      {kShimLock, "db", false},
      {kImageSecurityDatabase, "dbxx", false},
      {kOwner, "PK", false},
  };
  for (const Case &c : cases) {
    const std::string text = Decoded(kEvEfiVariableDriverConfig, Variable(c.vendor, c.name, list));
    EXPECT_EQ(text.find("signature list 1:\n"
                        "  type: C1C41626-504C-4092-ACA9-41F936934328 (EFI_CERT_SHA256_GUID)\n"
                        "  entries: 1\n") != std::string::npos,
              c.database)
        << c.name << "\n"
        << text;
  }
  // SecureBoot, SetupMode and the others are known by the global vendor only.
  EXPECT_EQ(Decoded(kEvEfiVariableDriverConfig, Variable(kOwner, "SecureBoot", {1})),
            "variable: \"SecureBoot\"\n"
            "vendor: 11111111-1111-1111-1111-111111111111\n"
            "size: 1\n"
            "value: 01\n");
}

TEST(DecodedEventTest, SignatureListsOfEveryEntryKind) {
  // The hash types by their GUIDs, each entry a hash; any other type's
  // entries are data; a list's header is shown.
  struct Case {
    const char *guid;
    const char *name;
    const char *key;
  };
  const Case cases[] = {
      {"826CA512-CF10-4AC9-B187-BE01496631BD", "EFI_CERT_SHA1_GUID", "hash"},
      {"0B6E5233-A65C-44C9-9407-D9AB83BFC8BD", "EFI_CERT_SHA224_GUID", "hash"},
      {"C1C41626-504C-4092-ACA9-41F936934328", "EFI_CERT_SHA256_GUID", "hash"},
      {"FF3E5307-9FD0-48C9-85F1-8AD56C701E01", "EFI_CERT_SHA384_GUID", "hash"},
      {"093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A", "EFI_CERT_SHA512_GUID", "hash"},
      {"3C5766E8-269C-4E34-AA14-ED776E85B3B6", "EFI_CERT_RSA2048_GUID", "data"},
      {"3BD2A492-96C0-4079-B420-FCF98EF103ED", "EFI_CERT_X509_SHA256_GUID", "data"},
  };
  for (const Case &c : cases) {
    const Bytes type = GuidBytes(c.guid);
    Bytes list = ByteWriter().Raw(type).U32(28 + 2 + 20).U32(2).U32(20).U16(0xBEEF).bytes;
    list = ByteWriter().Raw(list).Raw(kOwner).Raw({0xAB, 0xCD, 0xEF, 0x01}).bytes;
    EXPECT_EQ(Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbx", list)),
              "variable: \"dbx\"\n"
              "vendor: D719B2CB-3D3A-4596-A3BC-DAD00E67656F (EFI_IMAGE_SECURITY_DATABASE_GUID)\n"
              "size: 50\n"
              "signature list 1:\n"
              "  type: " +
                  std::string(c.guid) + " (" + c.name +
                  ")\n"
                  "  entries: 1\n"
                  "  header: efbe\n"
                  "  signature 1:\n"
                  "    owner: 11111111-1111-1111-1111-111111111111\n"
                  "    " +
                  c.key + ": abcdef01\n");
  }
}

// A header that fills its list: no entries.
TEST(DecodedEventTest, SignatureListOfAHeaderOnly) {
  const Bytes list = ByteWriter().Raw(kCertSha256).U32(28 + 4).U32(4).U32(48).U32(0xA1B2C3D4).bytes;
  EXPECT_EQ(Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", list)),
            "variable: \"db\"\n"
            "vendor: D719B2CB-3D3A-4596-A3BC-DAD00E67656F (EFI_IMAGE_SECURITY_DATABASE_GUID)\n"
            "size: 32\n"
            "signature list 1:\n"
            "  type: C1C41626-504C-4092-ACA9-41F936934328 (EFI_CERT_SHA256_GUID)\n"
            "  entries: 0\n"
            "  header: d4c3b2a1\n");
}

TEST(DecodedEventTest, SignatureListsThatDoNotFitAreSaid) {
  struct Case {
    Bytes list;
    const char *problem;
  };
  const Case cases[] = {
      {ByteWriter().Raw(kCertSha256).U32(28).bytes,
       "signature list at byte 0 of the data: the list ends inside its header"},
      {ByteWriter().Raw(kCertSha256).U32(27).U32(0).U32(16).bytes,
       "signature list at byte 0 of the data: the list's size does not hold its header"},
      {ByteWriter().Raw(kCertSha256).U32(28).U32(1).U32(16).bytes,
       "signature list at byte 0 of the data: the list's size does not hold its header"},
      {ByteWriter().Raw(kCertSha256).U32(28 + 15).U32(0).U32(15).Raw(Bytes(15, 0)).bytes,
       "signature list at byte 0 of the data: the list's signature size is under 16 bytes"},
      {ByteWriter().Raw(kCertSha256).U32(28 + 20).U32(0).U32(16).Raw(Bytes(20, 0)).bytes,
       "signature list at byte 0 of the data: the list's size is not a whole number of "
       "signatures"},
      {ByteWriter()
           .Raw(SignatureList(kCertSha256, {Bytes(32, 1)}))
           .Raw(kCertSha256)
           .U32(76)
           .U32(0)
           .U32(48)
           .bytes,
       "signature list at byte 76 of the data: the list's size runs past the data"},
  };
  for (const Case &c : cases) {
    const std::string text =
        Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", c.list));
    EXPECT_NE(text.find("problem: " + std::string(c.problem) + "\n"), std::string::npos) << text;
  }
  // A whole list before the one that does not fit is shown.
  const std::string text =
      Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", cases[5].list));
  EXPECT_NE(text.find("signature list 1:\n"), std::string::npos);
  EXPECT_EQ(text.find("signature list 2:\n"), std::string::npos);
  bool well_formed = true;
  EXPECT_EQ(eventlog::CountSignatures(cases[5].list, &well_formed), 1u);
  EXPECT_FALSE(well_formed);
  const Bytes two = ByteWriter()
                        .Raw(SignatureList(kCertSha256, {Bytes(32, 1), Bytes(32, 2)}))
                        .Raw(SignatureList(kCertSha256, {Bytes(32, 3)}))
                        .bytes;
  EXPECT_EQ(eventlog::CountSignatures(two, &well_formed), 3u);
  EXPECT_TRUE(well_formed);
}

// --- the PC Client event types ---

// Every event type of the PC Client firmware profile by its number.
TEST(EventTypes, EveryTypeHasItsName) {
  struct Case {
    uint32_t type;
    const char *name;
  };
  const Case cases[] = {
      {0x00000000, "EV_PREBOOT_CERT"},
      {0x00000001, "EV_POST_CODE"},
      {0x00000002, "EV_UNUSED"},
      {0x00000003, "EV_NO_ACTION"},
      {0x00000004, "EV_SEPARATOR"},
      {0x00000005, "EV_ACTION"},
      {0x00000006, "EV_EVENT_TAG"},
      {0x00000007, "EV_S_CRTM_CONTENTS"},
      {0x00000008, "EV_S_CRTM_VERSION"},
      {0x00000009, "EV_CPU_MICROCODE"},
      {0x0000000A, "EV_PLATFORM_CONFIG_FLAGS"},
      {0x0000000B, "EV_TABLE_OF_DEVICES"},
      {0x0000000C, "EV_COMPACT_HASH"},
      {0x0000000D, "EV_IPL"},
      {0x0000000E, "EV_IPL_PARTITION_DATA"},
      {0x0000000F, "EV_NONHOST_CODE"},
      {0x00000010, "EV_NONHOST_CONFIG"},
      {0x00000011, "EV_NONHOST_INFO"},
      {0x00000012, "EV_OMIT_BOOT_DEVICE_EVENTS"},
      {0x00000013, "EV_POST_CODE2"},
      {0x80000000, "EV_EFI_EVENT_BASE"},
      {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
      {0x80000002, "EV_EFI_VARIABLE_BOOT"},
      {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
      {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
      {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
      {0x80000006, "EV_EFI_GPT_EVENT"},
      {0x80000007, "EV_EFI_ACTION"},
      {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
      {0x80000009, "EV_EFI_HANDOFF_TABLES"},
      {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
      {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
      {0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
      {0x8000000D, "EV_EFI_GPT_EVENT2"},
      {0x80000010, "EV_EFI_HCRTM_EVENT"},
      {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
      {0x800000E1, "EV_EFI_SPDM_FIRMWARE_BLOB"},
      {0x800000E2, "EV_EFI_SPDM_FIRMWARE_CONFIG"},
      {0x800000E3, "EV_EFI_SPDM_DEVICE_POLICY"},
      {0x800000E4, "EV_EFI_SPDM_DEVICE_AUTHORITY"},
  };
  for (const Case &c : cases) {
    ASSERT_NE(eventlog::EventTypeName(c.type), nullptr) << c.name;
    EXPECT_STREQ(eventlog::EventTypeName(c.type), c.name);
    EXPECT_EQ(eventlog::EventTypeText(c.type), c.name);
  }
  // The numbers between them are no types.
  for (uint32_t type : {0x00000014u, 0x0000FFFFu, 0x7FFFFFFFu, 0x8000000Eu, 0x8000000Fu,
                        0x80000011u, 0x800000DFu, 0x800000E5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(eventlog::EventTypeName(type), nullptr) << type;
  }
  EXPECT_EQ(eventlog::EventTypeText(0x80000FFF), "0x80000fff");
  EXPECT_EQ(eventlog::EventTypeText(0x14), "0x00000014");
}

TEST(DecodedEventTest, SignatureListThatOverrunsItsDatabaseIsSaid) {
  Bytes db = SignatureList(kCertSha256, {Bytes(32, 0x01)});
  // Byte 16 follows the type GUID and is the low byte of the list's size. The true size is 28 + 48
  // = 76, or 0x4C; with 0xFF there the list claims 255 bytes of a 76-byte database.
  db[16] = 0xFF;  // SignatureListSize
  const std::string text =
      Decoded(kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbx", db));
  // Looks only for the problem line, so what the decoder prints around it may change without
  // breaking this test.
  EXPECT_NE(text.find("problem: signature list at byte 0 of the data: the list's size runs "
                      "past the data\n"),
            std::string::npos)
      << text;
}

TEST(DecodedEventTest, WhatIsNotDescribedWritesNothing) {
  std::string text;
  eventlog::TextSink sink(text, "");
  eventlog::EventDataDecoder decoder;
  const uint8_t separator[4] = {};
  EXPECT_FALSE(decoder.Describe(4, kEvSeparator, separator, 0, sink));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(decoder.Describe(4, kEvSeparator, separator, 4, sink));
  EXPECT_EQ(text, "value: 0x0 (normal)\n");
}

TEST(DecodedEventTest, DriverRecordsAndEmptyDataAreLeftToOthers) {
  Bytes record(228, 0);
  // Copies 16 bytes: the 15 characters and the literal's terminating null.
  std::memcpy(record.data(), "Tavir ORLAN Sec", 16);
  EXPECT_FALSE(eventlog::EventDataDecoder::Describes(2, 0x800000E1, record.data(), record.size()));
  EXPECT_FALSE(eventlog::EventDataDecoder::Describes(4, kEvSeparator, nullptr, 0));
  // The same leading bytes are accepted as separator data, which shows that the refusals above do
  // not come from the bytes alone.
  EXPECT_TRUE(eventlog::EventDataDecoder::Describes(4, kEvSeparator, record.data(), 4));
}

// --- device paths, node by node ---

struct PathCase {
  const char *name;
  Bytes path;
  std::string text;
  // The expected return value of AppendDevicePathText. It is false only where a node's length
  // makes the rest of the path unreadable, not for a node of unknown type.
  bool well_formed = true;
};

class DevicePathTest : public ::testing::TestWithParam<PathCase> {};

// The text is compared even when the call returns false: the nodes read before the bad one stay,
// followed by a marker with its offset and length.
TEST_P(DevicePathTest, ReadsAsTheUefiTextForm) {
  std::string text;
  EXPECT_EQ(eventlog::AppendDevicePathText(text, GetParam().path.data(), GetParam().path.size()),
            GetParam().well_formed);
  EXPECT_EQ(text, GetParam().text);
}

// In the IPv4 node the local address comes first, but the text starts with the remote one;
// protocol 17 reads as UDP, the zero byte after it as DHCP, and the ports are not shown. A PCI
// node with one body byte lacks its device and so takes the generic form. A length of 0 cannot be
// stepped over, as a node is at least 4 bytes; PciRoot fills bytes 0 to 11, so the marker says
// byte 12. The last case claims 0x40 = 64 bytes where 5 are present.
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

Bytes Acpi(uint32_t hid, uint32_t uid) { return Node(2, 1, ByteWriter().U32(hid).U32(uid).bytes); }
Bytes Ssid(std::string_view name) {
  Bytes ssid = ByteWriter().Ascii(name).bytes;
  ssid.resize(32, 0);
  return ssid;
}
const Bytes kFe80 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kFe80Gateway = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE};
const Bytes k2001 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};

// Every node of a text form of its own, in the form UEFI gives its text:
// hardware, ACPI, messaging, media and BIOS boot nodes, each field as the
// node lays it out; a node too short for its fields and a kind without a
// form in the generic form of its type.
INSTANTIATE_TEST_SUITE_P(
    EveryNode, DevicePathTest,
    ::testing::Values(
        PathCase{"PcCard", Path({Node(1, 2, {0x03})}), "PcCard(0x3)"},
        PathCase{"MemoryMapped",
                 Path({Node(1, 3, ByteWriter().U32(0xB).U64(0x1000).U64(0x1FFF).bytes)}),
                 "MemoryMapped(0xb,0x1000,0x1fff)"},
        PathCase{"VendorHardwareWithoutData", Path({Node(1, 4, kOwner)}),
                 "VenHw(11111111-1111-1111-1111-111111111111)"},
        PathCase{"Controller", Path({Node(1, 5, ByteWriter().U32(2).bytes)}), "Ctrl(0x2)"},
        PathCase{"Bmc", Path({Node(1, 6, ByteWriter().U8(1).U64(0xFED40000).bytes)}),
                 "BMC(0x1,0xfed40000)"},
        PathCase{"VendorHardwareShorterThanItsGuid", Path({Node(1, 4, {1, 2})}),
                 "HardwarePath(0x4,0102)"},
        PathCase{"OtherHardware", Path({Node(1, 7, {})}), "HardwarePath(0x7)"},
        PathCase{"AcpiFloppyKeyboardSerialAndParallelPort",
                 Path({Acpi(0x060441D0, 0), Acpi(0x030141D0, 1), Acpi(0x050141D0, 2),
                       Acpi(0x040141D0, 3)}),
                 "Floppy(0x0)/Keyboard(0x1)/Serial(0x2)/ParallelPort(0x3)"},
        // "ABC": letters 1, 2 and 3 in five bits each, below the product.
        PathCase{"AcpiOfAnotherEisaVendor", Path({Acpi(0x12340443, 5)}), "Acpi(ABC1234,0x5)"},
        PathCase{"AcpiOfNoEisaId", Path({Acpi(0xFFFFFFFF, 0)}), "Acpi(0xffffffff,0x0)"},
        // Letters are 1 ("A") to 26 ("Z"), five bits each; 0 and 27 are none,
        // nor is an ID with bit 15 set.
        PathCase{"AcpiOfEisaLettersAAndZ", Path({Acpi(0x0001075A, 0)}), "Acpi(AZZ0001,0x0)"},
        PathCase{"AcpiOfEisaLetterZero",
                 Path({Acpi(0x00010803, 0), Acpi(0x00010023, 0), Acpi(0x00010420, 0)}),
                 "Acpi(0x10803,0x0)/Acpi(0x10023,0x0)/Acpi(0x10420,0x0)"},
        PathCase{"AcpiOfEisaLetter27",
                 Path({Acpi(0x00016C21, 0), Acpi(0x00010761, 0), Acpi(0x0001043B, 0)}),
                 "Acpi(0x16c21,0x0)/Acpi(0x10761,0x0)/Acpi(0x1043b,0x0)"},
        PathCase{"AcpiOfBit15", Path({Acpi(0x00018421, 0)}), "Acpi(0x18421,0x0)"},
        PathCase{"AcpiShorterThanItsIds", Path({Node(2, 1, ByteWriter().U32(0x0A0341D0).bytes)}),
                 "AcpiPath(0x1,d041030a)"},
        PathCase{"AcpiExtended",
                 Path({Node(2, 2,
                            ByteWriter()
                                .U32(0x0A0841D0)
                                .U32(7)
                                .U32(0x0A0341D0)
                                .Ascii("HID")
                                .U8(0)
                                .Ascii("UID")
                                .U8(0)
                                .Ascii("CID")
                                .U8(0)
                                .bytes)}),
                 "AcpiEx(PNP0A08,PNP0A03,0x7,HID,CID,UID)"},
        PathCase{"AcpiExtendedWithoutStrings",
                 Path({Node(2, 2, ByteWriter().U32(0x0A0341D0).U32(0).U32(0).bytes)}),
                 "AcpiEx(PNP0A03,0x0,0x0,,,)"},
        PathCase{"AcpiAddresses",
                 Path({Node(2, 3, ByteWriter().U32(0x80010100).U32(0x80010200).bytes)}),
                 "AcpiAdr(0x80010100,0x80010200)"},
        PathCase{"AcpiAddressShorterThanOne", Path({Node(2, 3, {1})}), "AcpiPath(0x3,01)"},
        PathCase{"OtherAcpi", Path({Node(2, 9, {})}), "AcpiPath(0x9)"},
        PathCase{"AtaSecondaryMaster", Path({Node(3, 1, ByteWriter().U8(1).U8(0).U16(0).bytes)}),
                 "Ata(Secondary,Master,0x0)"},
        PathCase{"AtaPrimarySlave", Path({Node(3, 1, ByteWriter().U8(0).U8(1).U16(2).bytes)}),
                 "Ata(Primary,Slave,0x2)"},
        PathCase{"Scsi", Path({Node(3, 2, ByteWriter().U16(1).U16(2).bytes)}), "Scsi(0x1,0x2)"},
        PathCase{"Fibre", Path({Node(3, 3, ByteWriter().U32(0).U64(0x5000).U64(1).bytes)}),
                 "Fibre(0x5000,0x1)"},
        PathCase{"I1394", Path({Node(3, 4, ByteWriter().U32(0).U64(0xABC).bytes)}), "I1394(0xabc)"},
        PathCase{"I2o", Path({Node(3, 6, ByteWriter().U32(7).bytes)}), "I2O(0x7)"},
        PathCase{"VendorMessaging",
                 Path({Node(3, 0x0A, ByteWriter().Raw(kOwner).Raw({1, 2}).bytes)}),
                 "VenMsg(11111111-1111-1111-1111-111111111111,0102)"},
        PathCase{"TerminalsPcAnsiVt100PlusAndUtf8",
                 Path({Node(3, 0x0A, GuidBytes("E0C14753-F9BE-11D2-9A0C-0090273FC14D")),
                       Node(3, 0x0A, GuidBytes("7BAEC70B-57E0-4C76-8E87-2F9E28088343")),
                       Node(3, 0x0A, GuidBytes("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88"))}),
                 "VenPcAnsi()/VenVt100Plus()/VenUtf8()"},
        // A terminal's GUID with data after it is a vendor node.
        PathCase{
            "TerminalGuidWithData",
            Path({Node(
                3, 0x0A,
                ByteWriter().Raw(GuidBytes("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88")).U8(1).bytes)}),
            "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88,01)"},
        PathCase{"MacOfAnotherInterfaceType",
                 Path({Node(3, 0x0B, ByteWriter().Raw(Bytes(32, 0xA5)).U8(0x18).bytes)}),
                 "MAC(a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5,0x18)"},
        PathCase{
            "MacOf802Dot3",
            Path({Node(3, 0x0B,
                       ByteWriter().Raw({1, 2, 3, 4, 5, 6}).Raw(Bytes(26, 0xFF)).U8(0).bytes)}),
            "MAC(010203040506,0x0)"},
        PathCase{"Ipv4StaticTcp",
                 Path({Node(3, 0x0C,
                            ByteWriter()
                                .Raw({192, 168, 0, 2})
                                .Raw({192, 168, 0, 1})
                                .U16(1024)
                                .U16(80)
                                .U16(6)
                                .U8(1)
                                .Raw({192, 168, 0, 254})
                                .Raw({255, 255, 0, 0})
                                .bytes)}),
                 "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.0.0)"},
        PathCase{"Ipv4OfAnotherProtocol",
                 Path({Node(3, 0x0C,
                            ByteWriter()
                                .Raw({10, 0, 0, 2})
                                .Raw({10, 0, 0, 1})
                                .U16(0)
                                .U16(0)
                                .U16(0x2F)
                                .U8(0)
                                .Raw({0, 0, 0, 0})
                                .Raw({255, 0, 0, 0})
                                .bytes)}),
                 "IPv4(10.0.0.1,0x2f,DHCP,10.0.0.2,0.0.0.0,255.0.0.0)"},
        PathCase{"Ipv6StatelessUdp",
                 Path({Node(3, 0x0D,
                            ByteWriter()
                                .Raw(kFe80)
                                .Raw(k2001)
                                .U16(546)
                                .U16(547)
                                .U16(17)
                                .U8(1)
                                .U8(64)
                                .Raw(kFe80Gateway)
                                .bytes)}),
                 "IPv6(2001:0db8:0000:0000:0000:0000:0000:0042,UDP,StatelessAutoConfigure,"
                 "fe80:0000:0000:0000:0000:0000:0000:0001,64,"
                 "fe80:0000:0000:0000:0000:0000:0000:00fe)"},
        PathCase{"Ipv6StaticAndStateful",
                 Path({Node(3, 0x0D,
                            ByteWriter()
                                .Raw(kFe80)
                                .Raw(k2001)
                                .U16(0)
                                .U16(0)
                                .U16(6)
                                .U8(0)
                                .U8(128)
                                .Raw(Bytes(16, 0))
                                .bytes),
                       Node(3, 0x0D,
                            ByteWriter()
                                .Raw(kFe80)
                                .Raw(k2001)
                                .U16(0)
                                .U16(0)
                                .U16(6)
                                .U8(2)
                                .U8(48)
                                .Raw(Bytes(16, 0))
                                .bytes)}),
                 "IPv6(2001:0db8:0000:0000:0000:0000:0000:0042,TCP,Static,"
                 "fe80:0000:0000:0000:0000:0000:0000:0001,128,"
                 "0000:0000:0000:0000:0000:0000:0000:0000)/"
                 "IPv6(2001:0db8:0000:0000:0000:0000:0000:0042,TCP,StatefulAutoConfigure,"
                 "fe80:0000:0000:0000:0000:0000:0000:0001,48,"
                 "0000:0000:0000:0000:0000:0000:0000:0000)"},
        PathCase{"UartOfEvenParityAndTwoStopBits",
                 Path({Node(3, 0x0E, ByteWriter().U32(0).U64(9600).U8(7).U8(2).U8(3).bytes)}),
                 "Uart(9600,7,E,2)"},
        PathCase{"UartOfEveryParityAndStopBits",
                 Path({Node(3, 0x0E, ByteWriter().U32(0).U64(0).U8(8).U8(0).U8(0).bytes),
                       Node(3, 0x0E, ByteWriter().U32(0).U64(0).U8(8).U8(3).U8(2).bytes),
                       Node(3, 0x0E, ByteWriter().U32(0).U64(0).U8(8).U8(4).U8(1).bytes),
                       Node(3, 0x0E, ByteWriter().U32(0).U64(0).U8(8).U8(5).U8(1).bytes),
                       Node(3, 0x0E, ByteWriter().U32(0).U64(0).U8(8).U8(6).U8(4).bytes)}),
                 "Uart(0,8,D,D)/Uart(0,8,O,1.5)/Uart(0,8,M,1)/Uart(0,8,S,1)/Uart(0,8,0x6,0x4)"},
        PathCase{
            "UsbClass",
            Path({Node(3, 0x0F, ByteWriter().U16(0x046D).U16(0xC52B).U8(3).U8(1).U8(2).bytes)}),
            "UsbClass(0x46d,0xc52b,0x3,0x1,0x2)"},
        PathCase{
            "UsbWwid",
            Path({Node(3, 0x10, ByteWriter().U16(1).U16(0x0781).U16(0x5581).Ucs2("SN1").bytes)}),
            "UsbWwid(0x781,0x5581,0x1,\"SN1\")"},
        PathCase{"LogicalUnit", Path({Node(3, 0x11, {5})}), "Unit(0x5)"},
        PathCase{"Vlan", Path({Node(3, 0x14, ByteWriter().U16(100).bytes)}), "Vlan(100)"},
        PathCase{"Uri", Path({Node(3, 0x18, ByteWriter().Ascii("http://boot/x.efi").bytes)}),
                 "Uri(http://boot/x.efi)"},
        PathCase{"UfsSdAndEmmc",
                 Path({Node(3, 0x19, {1, 2}), Node(3, 0x1A, {3}), Node(3, 0x1D, {0})}),
                 "UFS(0x1,0x2)/SD(3)/eMMC(0)"},
        PathCase{"Bluetooth", Path({Node(3, 0x1B, {1, 2, 3, 4, 5, 6})}), "Bluetooth(010203040506)"},
        PathCase{"WiFi", Path({Node(3, 0x1C, Ssid("HomeNet"))}), "Wi-Fi(HomeNet)"},
        PathCase{"SataShorterThanItsFields", Path({Node(3, 0x12, {1})}), "Msg(0x12,01)"},
        // Each node of a form of its own, a byte short of its fields.
        PathCase{"AtaShort", Path({Node(3, 1, {1, 0, 0})}), "Msg(0x1,010000)"},
        PathCase{"VendorMessagingShort", Path({Node(3, 0x0A, Bytes(15, 0x11))}),
                 "Msg(0xa,111111111111111111111111111111)"},
        PathCase{"MacShort", Path({Node(3, 0x0B, Bytes(32, 0x01))}),
                 "Msg(0xb,0101010101010101010101010101010101010101010101010101010101010101)"},
        PathCase{"Ipv4Short", Path({Node(3, 0x0C, Bytes(22, 0x0A))}),
                 "Msg(0xc,0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a)"},
        PathCase{"Ipv6Short", Path({Node(3, 0x0D, Bytes(55, 0))}),
                 "Msg(0xd," + std::string(110, '0') + ")"},
        PathCase{"UartShort", Path({Node(3, 0x0E, Bytes(14, 0))}),
                 "Msg(0xe,0000000000000000000000000000)"},
        PathCase{"UsbWwidShort", Path({Node(3, 0x10, Bytes(5, 0))}), "Msg(0x10,0000000000)"},
        PathCase{"NvmeShort", Path({Node(3, 0x17, Bytes(11, 0))}),
                 "Msg(0x17,0000000000000000000000)"},
        PathCase{"BluetoothShort", Path({Node(3, 0x1B, {1, 2, 3, 4, 5})}), "Msg(0x1b,0102030405)"},
        PathCase{"WiFiShort", Path({Node(3, 0x1C, Bytes(31, 0x41))}),
                 "Msg(0x1c,41414141414141414141414141414141414141414141414141414141414141)"},
        PathCase{"HardDriveShort", Path({Node(4, 1, Bytes(37, 0))}),
                 "MediaPath(0x1," + std::string(74, '0') + ")"},
        PathCase{"VendorMediaShort", Path({Node(4, 3, Bytes(15, 0x11))}),
                 "MediaPath(0x3,111111111111111111111111111111)"},
        PathCase{"RamDiskShort", Path({Node(4, 9, Bytes(33, 0))}),
                 "MediaPath(0x9," + std::string(66, '0') + ")"},
        PathCase{"AcpiExtendedShort", Path({Node(2, 2, Bytes(11, 0))}),
                 "AcpiPath(0x2,0000000000000000000000)"},
        PathCase{"AcpiAddressOfOneAndSpareBytes",
                 Path({Node(2, 3, ByteWriter().U32(0x80010100).bytes),
                       Node(2, 3, ByteWriter().U32(0x80010200).U16(0xFFFF).bytes)}),
                 "AcpiAdr(0x80010100)/AcpiAdr(0x80010200)"},
        PathCase{"BiosBootOfTypeZeroAndSeven",
                 Path({Node(5, 1, ByteWriter().U16(0).U16(0).bytes),
                       Node(5, 1, ByteWriter().U16(7).U16(0).bytes)}),
                 "BBS(0x0,\"\",0x0)/BBS(0x7,\"\",0x0)"},
        PathCase{"HardDriveOfNoSignature",
                 Path({Node(4, 1,
                            ByteWriter()
                                .U32(3)
                                .U64(0x800)
                                .U64(0x1000)
                                .Raw(Bytes(16, 0x0C))
                                .U8(0)
                                .U8(0)
                                .bytes)}),
                 "HD(3,0x0,0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c,0x800,0x1000)"},
        PathCase{"VendorMedia", Path({Node(4, 3, kOwner)}),
                 "VenMedia(11111111-1111-1111-1111-111111111111)"},
        PathCase{"MediaProtocol", Path({Node(4, 5, kOwner)}),
                 "Media(11111111-1111-1111-1111-111111111111)"},
        PathCase{"RelativeOffsetRange",
                 Path({Node(4, 8, ByteWriter().U32(0).U64(0x100).U64(0x1FF).bytes)}),
                 "Offset(0x100,0x1ff)"},
        PathCase{"RamDisk",
                 Path({Node(4, 9, ByteWriter().U64(0x1000).U64(0x1FFF).Raw(kOwner).U16(1).bytes)}),
                 "RamDisk(0x1000,0x1fff,1,11111111-1111-1111-1111-111111111111)"},
        PathCase{"FirmwareFileShorterThanItsGuid", Path({Node(4, 6, {1})}), "MediaPath(0x6,01)"},
        PathCase{"OtherMedia", Path({Node(4, 0x0A, {7})}), "MediaPath(0xa,07)"},
        PathCase{"BiosBootOfAHardDrive",
                 Path({Node(5, 1, ByteWriter().U16(2).U16(0).Ascii("SATA Disk").U8(0).bytes)}),
                 "BBS(HD,\"SATA Disk\",0x0)"},
        PathCase{"BiosBootOfEveryType",
                 Path({Node(5, 1, ByteWriter().U16(1).U16(1).bytes),
                       Node(5, 1, ByteWriter().U16(3).U16(0).bytes),
                       Node(5, 1, ByteWriter().U16(4).U16(0).bytes),
                       Node(5, 1, ByteWriter().U16(5).U16(0).bytes),
                       Node(5, 1, ByteWriter().U16(6).U16(0).bytes),
                       Node(5, 1, ByteWriter().U16(0x80).U16(0x2).bytes)}),
                 "BBS(Floppy,\"\",0x1)/BBS(CDROM,\"\",0x0)/BBS(PCMCIA,\"\",0x0)/BBS(USB,\"\",0x0)/"
                 "BBS(Network,\"\",0x0)/BBS(0x80,\"\",0x2)"},
        PathCase{"BiosBootShorterThanItsFieldsAndOtherBiosBoot",
                 Path({Node(5, 1, {1}), Node(5, 2, {})}), "BbsPath(0x1,01)/BbsPath(0x2)"},
        // An end node of another subtype is a node like any other.
        PathCase{"EndOfAnotherSubtype", Path({Node(0x7F, 0x02, {}), Pci(1, 0), kEnd, Pci(2, 0)}),
                 "Path(0x7f,0x2)/Pci(0x1,0x0)"},
        PathCase{"FewerBytesThanANodeHeader", Path({Pci(1, 0), Bytes{0x01, 0x01, 0x06}}),
                 "Pci(0x1,0x0)/<malformed node at byte 6: 3 bytes left>", false},
        PathCase{"NodeOfLengthThree", Path({Bytes{0x01, 0x01, 0x03, 0x00, 0x00}}),
                 "<malformed node at byte 0: length 3>", false},
        PathCase{"MalformedNodeAfterAnInstance",
                 Path({Pci(1, 0), Bytes{0x7F, 0x01, 0x04, 0x00}, Bytes{0x01, 0x01, 0x09, 0x00}}),
                 "Pci(0x1,0x0),<malformed node at byte 10: length 9>", false},
        PathCase{"EmptyPath", Bytes{}, ""}),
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

// Takes the data by value, so the shared constants stay as they are. Flipping the lowest bit
// guarantees a change, and the offset must lie inside the data, since operator[] does not check.
Bytes Tampered(Bytes data, size_t at) {
  data[at] ^= 0x01;
  return data;
}

// These are shared so that a case can use the whole variable as the event and only its data as the
// hashed bytes. As with kBootPath, the order of definition matters: kBoot0001 is built from
// kBootOption.
const Bytes kSecureBoot = Variable(kGlobalVariable, "SecureBoot", {1});
const Bytes kBootOption = LoadOption(1, "Windows Boot Manager", kBootPath);
// The option starts at byte 48 and its description at 54, so Tampered(kBoot0001, 60) hits the
// fourth letter and turns "Windows" into "Wineows". All lengths stay valid, and only the digest
// can reveal the change.
const Bytes kBoot0001 = Variable(kGlobalVariable, "Boot0001", kBootOption);
const Bytes kAuthority = Variable(kImageSecurityDatabase, "db", Bytes(40, 0x30));
// Appends zero bytes after a complete structure, outside the lengths it declares.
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

// The S-CRTM's rule by locality, the forms a variable's digest may take,
// and each type's verdict on whether its digest is of its data.
INSTANTIATE_TEST_SUITE_P(
    Rules, DataDigestTest,
    ::testing::Values(
        DigestCase{"CrtmVersionMeasuredInLocality4IsNotCheckable", kEvSCrtmVersion,
                   ByteWriter().Ucs2("1.0").bytes, ByteWriter().Ucs2("1.1").bytes,
                   eventlog::DataCheckOutcome::kNotCheckable, "", 4, 0},
        DigestCase{"CrtmVersionOfLocality2Mismatches", kEvSCrtmVersion,
                   ByteWriter().Ucs2("1.0").bytes, ByteWriter().Ucs2("1.1").bytes,
                   eventlog::DataCheckOutcome::kMismatch, "", 2, 0},
        DigestCase{"CrtmVersionOfLocality5Mismatches", kEvSCrtmVersion,
                   ByteWriter().Ucs2("1.0").bytes, ByteWriter().Ucs2("1.1").bytes,
                   eventlog::DataCheckOutcome::kMismatch, "", 5, 0},
        DigestCase{"CrtmVersionThatMatchesInLocality3Matches", kEvSCrtmVersion,
                   ByteWriter().Ucs2("1.0").bytes, ByteWriter().Ucs2("1.0").bytes,
                   eventlog::DataCheckOutcome::kMatch, "the event data", 3, 0},
        // The rule is the S-CRTM version's only.
        DigestCase{"SeparatorInLocality3Mismatches", kEvSeparator, Bytes(4, 0), Bytes(4, 1),
                   eventlog::DataCheckOutcome::kMismatch, "", 3, 0},
        DigestCase{"BootVariableHashedAloneMatchesInASha1Log", kEvEfiVariableBoot, kBoot0001,
                   kBootOption, eventlog::DataCheckOutcome::kMatch, "the variable's data alone", 0,
                   1, eventlog::LogFormat::kSha1},
        DigestCase{"AuthorityHashedAloneMismatches", kEvEfiVariableAuthority, kAuthority,
                   Bytes(40, 0x30), eventlog::DataCheckOutcome::kMismatch, "", 0, 7,
                   eventlog::LogFormat::kSha1},
        DigestCase{"AuthorityHashedWithSevenBytesOfPaddingMatches", kEvEfiVariableAuthority,
                   Padded(kAuthority, 9), Padded(kAuthority, 7), eventlog::DataCheckOutcome::kMatch,
                   "the UEFI_VARIABLE_DATA and 7 of the 9 bytes after it"},
        DigestCase{"AuthorityHashedWithEightBytesOfPaddingMismatches", kEvEfiVariableAuthority,
                   Padded(kAuthority, 9), Padded(kAuthority, 8),
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"AuthorityHashedWithoutItsPaddingMatches", kEvEfiVariableAuthority,
                   Padded(kAuthority, 3), kAuthority, eventlog::DataCheckOutcome::kMatch,
                   "the UEFI_VARIABLE_DATA and 0 of the 3 bytes after it"},
        DigestCase{"GptMatches", kEvEfiGptEvent, Gpt(), Gpt(), eventlog::DataCheckOutcome::kMatch},
        DigestCase{"Gpt2Matches", 0x8000000D, Gpt(), Gpt(), eventlog::DataCheckOutcome::kMatch},
        DigestCase{"OmitBootDeviceEventsMismatches", 0x12,
                   ByteWriter().Ascii("BOOT ATTEMPTS OMITTED").bytes,
                   ByteWriter().Ascii("BOOT ATTEMPTS").bytes,
                   eventlog::DataCheckOutcome::kMismatch},
        DigestCase{"ActionMatches", 0x05, ByteWriter().Ascii("Start Option ROM Scan").bytes,
                   ByteWriter().Ascii("Start Option ROM Scan").bytes,
                   eventlog::DataCheckOutcome::kMatch},
        DigestCase{"SpdmPolicyMatches", 0x800000E3, kSecureBoot, kSecureBoot,
                   eventlog::DataCheckOutcome::kMatch},
        DigestCase{"SeparatorOnPcr23Matches", kEvSeparator, Bytes(4, 0), Bytes(4, 0),
                   eventlog::DataCheckOutcome::kMatch, "the event data", 0, 23},
        DigestCase{"RecordOnPcr24IsNotApplicable", kEvSeparator, Bytes(4, 0), Bytes(4, 0),
                   eventlog::DataCheckOutcome::kNotApplicable, "", 0, 24}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether each type's digest is defined as the hash of its data, and why not.
TEST(DataDigestRules, EveryTypeIsCheckedOrSaysWhyNot) {
  const char *const kImage = "the digest is of the image in memory, not of the event data";
  const char *const kMemory =
      "the digest is of the memory the event points at, not of the event data";
  const char *const kDevice = "the digest is of the device's measurement, not of the event data";
  const char *const kDescribed = "the digest is of what the event describes, not of its data";
  struct Case {
    uint32_t type;
    const char *why;  // null: checked
  };
  const Case cases[] = {
      {0x00000000, kDescribed}, {0x00000001, kMemory},
      {0x00000002, kDescribed}, {0x00000003, "EV_NO_ACTION records extend nothing"},
      {0x00000004, nullptr},    {0x00000005, nullptr},
      {0x00000006, kDescribed}, {0x00000007, kMemory},
      {0x00000008, nullptr},    {0x00000009, kMemory},
      {0x0000000A, kDescribed}, {0x0000000B, kDescribed},
      {0x0000000C, kDescribed}, {0x0000000D, kDescribed},
      {0x0000000E, kDescribed}, {0x0000000F, kDescribed},
      {0x00000010, kDescribed}, {0x00000011, kDescribed},
      {0x00000012, nullptr},    {0x00000013, kMemory},
      {0x80000001, nullptr},    {0x80000002, nullptr},
      {0x80000003, kImage},     {0x80000004, kImage},
      {0x80000005, kImage},     {0x80000006, nullptr},
      {0x80000007, nullptr},    {0x80000008, kMemory},
      {0x80000009, kMemory},    {0x8000000A, kMemory},
      {0x8000000B, kMemory},    {0x8000000C, nullptr},
      {0x8000000D, nullptr},    {0x80000010, kDescribed},
      {0x800000E0, nullptr},    {0x800000E1, kDevice},
      {0x800000E2, kDevice},    {0x800000E3, nullptr},
      {0x800000E4, nullptr},    {0x80000002 + 0x100, kDescribed},
  };
  for (const Case &c : cases) {
    const char *why = nullptr;
    EXPECT_EQ(eventlog::DataDigestChecker::Applies(7, c.type, &why), c.why == nullptr) << c.type;
    if (c.why != nullptr) {
      ASSERT_NE(why, nullptr) << c.type;
      EXPECT_STREQ(why, c.why) << c.type;
    }
  }
  const char *why = nullptr;
  EXPECT_TRUE(eventlog::DataDigestChecker::Applies(23, 0x80000001, &why));
  EXPECT_FALSE(eventlog::DataDigestChecker::Applies(24, 0x80000001, &why));
  EXPECT_STREQ(why, "the record is on no PCR and extends nothing");
}

// One DataCheck reused for event after event, as the verifier does, says
// each event's own outcome, reason and bytes after its variable.
TEST(DataDigestRules, ACheckReusedSaysEachEventsOwn) {
  eventlog::DataDigestChecker checker;
  eventlog::DataCheck check;
  auto run = [&](uint32_t pcr, uint32_t type, const Bytes &data, const Bytes &hashed) {
    const Bytes sha256 = eventlog::Hash(eventlog::kAlgSha256, hashed.data(), hashed.size());
    const eventlog::DigestRef digests[] = {{eventlog::kAlgSha256, 32, sha256.data()},
                                           {0x0099, 32, sha256.data()}};
    checker.Check(pcr, type, data.data(), data.size(), digests, 0, &check);
  };
  run(7, kEvEfiVariableAuthority, Padded(kAuthority, 6), Padded(kAuthority, 5));
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kMatch);
  EXPECT_EQ(check.after, 6u);
  check.Compact();
  ASSERT_EQ(check.banks.size(), 1u);
  EXPECT_EQ(check.banks[0].alg, eventlog::kAlgSha256);
  EXPECT_EQ(check.not_computed, 1u);
  check.Compact();
  EXPECT_EQ(check.not_computed, 1u);

  run(4, kEvEfiBootServicesApplication, Bytes(40, 0), Bytes(40, 0));
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kNotApplicable);
  EXPECT_EQ(check.after, 0u);
  EXPECT_EQ(check.not_computed, 0u);
  EXPECT_TRUE(check.banks.empty());

  run(7, kEvSeparator, Bytes(4, 0), Bytes(4, 0));
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kMatch);
  EXPECT_EQ(check.reason, nullptr);
  EXPECT_EQ(check.after, 0u);
  ASSERT_EQ(check.banks.size(), 2u);
  EXPECT_EQ(eventlog::DataFormText(check, check.banks[0]), "the event data");

  // The S-CRTM's version measured by hardware: not checkable, and why.
  const Bytes version = ByteWriter().Ucs2("1.0").bytes;
  const Bytes sha256 = eventlog::Hash(eventlog::kAlgSha256, version.data(), 4);
  const eventlog::DigestRef digests[] = {{eventlog::kAlgSha256, 32, sha256.data()}};
  checker.Check(0, kEvSCrtmVersion, version.data(), version.size(), digests, 4, &check);
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kNotCheckable);
  ASSERT_NE(check.reason, nullptr);
  EXPECT_STREQ(check.reason,
               "the CRTM started in locality 3 or 4 (hardware such as Boot Guard) measures the "
               "version itself, not as the event data");
  run(7, kEvEfiVariableBoot, kBoot0001, kBootOption);
  EXPECT_EQ(check.reason, nullptr);
  EXPECT_EQ(eventlog::DataFormText(check, check.banks[0]), "the variable's data alone");
}

TEST(DataDigestRules, NoBankComputedIsNotCheckable) {
  const Bytes data(4, 0);
  const Bytes unknown(32, 0);
  const eventlog::DigestRef digests[] = {{0x0099, 32, unknown.data()},
                                         {eventlog::kAlgSha1, 32, unknown.data()}};
  eventlog::DataDigestChecker checker;
  eventlog::DataCheck check;
  checker.Check(0, kEvSeparator, data.data(), data.size(), digests, 0, &check);
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kNotCheckable);
  ASSERT_NE(check.reason, nullptr);
  EXPECT_STREQ(check.reason, "no digest of the event is of an algorithm computed here");
  ASSERT_EQ(check.banks.size(), 2u);
  EXPECT_FALSE(check.banks[0].computed);
  EXPECT_FALSE(check.banks[1].computed);  // SHA-1 of 32 bytes is no SHA-1
  // A second check with the checker's remembered algorithms says the same.
  checker.Check(0, kEvSeparator, data.data(), data.size(), digests, 0, &check);
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kNotCheckable);
  // One bank that mismatches among matching ones is a mismatch.
  const Bytes sha1 = eventlog::Hash(eventlog::kAlgSha1, data.data(), data.size());
  const Bytes wrong = eventlog::Hash(eventlog::kAlgSha256, data.data(), 3);
  const eventlog::DigestRef mixed[] = {{eventlog::kAlgSha1, 20, sha1.data()},
                                       {eventlog::kAlgSha256, 32, wrong.data()}};
  checker.Check(0, kEvSeparator, data.data(), data.size(), mixed, 0, &check);
  EXPECT_EQ(check.outcome, eventlog::DataCheckOutcome::kMismatch);
  ASSERT_EQ(check.banks.size(), 2u);
  EXPECT_TRUE(check.banks[0].matched);
  EXPECT_FALSE(check.banks[1].matched);
  EXPECT_EQ(check.reason, nullptr);
}

// --- the summary ---

TEST(BootSummaryTest, SaysSecureBootStateBootApplicationsAndSeparators) {
  // The Spec ID event declares the digest algorithms of the records after it, so it has to come
  // first, and each event added below carries exactly one SHA-256 digest to agree with it.
  const eventlog::SpecIdEvent spec_id = eventlog::SpecIdFor({eventlog::kAlgSha256});
  Bytes log = eventlog::EncodeSpecIdEvent(spec_id);
  // Encodes one event with a digest of its own data and appends it. The order of the calls is the
  // order in the log, which the index checked below depends on.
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
  // Two hashes in one list and one in another: db_entries must come to 3, the signatures, and not
  // 2, the lists.
  Bytes db = SignatureList(kCertSha256, {Bytes(32, 1), Bytes(32, 2)});
  const Bytes more = SignatureList(kCertSha256, {Bytes(32, 3)});
  db.insert(db.end(), more.begin(), more.end());
  add(7, kEvEfiVariableDriverConfig, kSecureBoot);
  add(7, kEvEfiVariableDriverConfig, Variable(kGlobalVariable, "PK", pk));
  add(7, kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "db", db));
  // An empty dbx is logged while KEK is not logged at all. The summary has to keep these apart:
  // zero entries for the first, no value for the second.
  add(7, kEvEfiVariableDriverConfig, Variable(kImageSecurityDatabase, "dbx", {}));
  for (uint32_t pcr = 0; pcr < 7; pcr++) add(pcr, kEvSeparator, Bytes(4, 0));
  // The separator of PCR 7 holds 1 in place of zero. It counts as a separator and is listed as an
  // error one too, so both results are checked.
  add(7, kEvSeparator, Bytes{1, 0, 0, 0});
  add(4, kEvEfiBootServicesApplication,
      ByteWriter().U64(0x1000).U64(0x2000).U64(0).U64(kBootPath.size()).Raw(kBootPath).bytes);

  // Read only after the last add, because each insert may move the log's storage and the call
  // takes a raw pointer to it.
  const eventlog::LogView view =
      eventlog::ReadLog(log.data(), log.size(), eventlog::LogFormat::kCryptoAgile);
  ASSERT_TRUE(view.ok()) << view.Error();
  const eventlog::BootSummary summary = eventlog::Summarize(view);
  EXPECT_EQ(summary.secure_boot.secure_boot, 1);
  // SetupMode was never logged, so it must have no value rather than 0, which would claim that the
  // log said so.
  EXPECT_FALSE(summary.secure_boot.setup_mode.has_value());
  EXPECT_EQ(summary.secure_boot.pk_present, true);
  EXPECT_EQ(summary.secure_boot.db_entries, 3u);
  EXPECT_EQ(summary.secure_boot.dbx_entries, 0u);
  EXPECT_FALSE(summary.secure_boot.kek_entries.has_value());
  EXPECT_FALSE(summary.secure_boot.malformed_database);
  ASSERT_EQ(summary.boot_applications.size(), 1u);
  // Events are numbered from zero after the Spec ID event: four variables take 0 to 3 and eight
  // separators 4 to 11, which leaves 12 for the application.
  EXPECT_EQ(summary.boot_applications[0].index, 12u);
  EXPECT_EQ(summary.boot_applications[0].device_path,
            "PciRoot(0x0)/Pci(0x1f,0x2)/HD(1,GPT,ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB,0x800,"
            "0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  // One count for each of PCRs 0 to 7. The last includes the error separator.
  EXPECT_EQ(summary.separators, (std::array<unsigned, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
  ASSERT_EQ(summary.error_separators.size(), 1u);
  EXPECT_EQ(summary.error_separators[0].pcr, 7u);
  EXPECT_EQ(summary.error_separators[0].value, 1u);
}

}  // namespace
