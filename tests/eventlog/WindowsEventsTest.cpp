// Windows' boot configuration as the decoders read it: the SIPA events
// inside EV_EVENT_TAG (type, size, value; containers of more of them), every
// type of Microsoft's published list by its name and the form of its value,
// the structured values, and the trust point ("Windows AIK") Windows logs
// as an EV_NO_ACTION record; values of the wrong size, cut events and
// containers nested past the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/EventData.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/DataSinkCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test::ByteWriter;

constexpr uint32_t kEvNoAction = 0x03, kEvEventTag = 0x06;

// A SIPA event: type, size, value.
Bytes Sipa(uint32_t type, const Bytes &value) {
  return ByteWriter().U32(type).U32((uint32_t)value.size()).Raw(value).bytes;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  ByteWriter w;
  for (const Bytes &part : parts) w.Raw(part);
  return w.bytes;
}
// UTF-16 with its NUL, as Windows writes its strings.
Bytes Wide(std::string_view text) { return ByteWriter().Ucs2(text).U16(0).bytes; }

// The text of the event's data; how the decoder wrote it is checked too.
std::string Decoded(uint32_t type, const Bytes &data, uint32_t pcr = 12) {
  std::string text;
  eventlog::TextSink sink(text, "");
  eventlog::EventDataDecoder decoder;
  decoder.Describe(pcr, type, data.data(), data.size(), sink);
  test::DataSinkCheck check;
  decoder.Describe(pcr, type, data.data(), data.size(), check);
  EXPECT_EQ(check.Fault(), "") << text;
  return text;
}

// --- every type of the list: its name and the form of its value ---

// The forms of value the list gives its types.
enum class Form {
  kContainer,
  kBoolean,
  kNumber32,
  kNumber64,
  kHex32,
  kHex64,
  kString,
  kBytes,
  kAlgorithm,
  kStructure,  // fields of its own, tested below
};

struct TypeCase {
  uint32_t type;
  const char *name;
  Form form;
};

// Microsoft's list of SIPA events (category in bits 16-19: 1 containers,
// 2 information, 4 pre-OS and 5 OS parameters, 6 authority, 7 loaded
// modules, 8 trust points, 9 ELAM, 0xA VBS, 0xB KSR, 0xC DRTM; 0x40000000
// aggregation, 0x80000000 not measured), with the layout of each value.
const TypeCase kTypes[] = {
    {0x40010001, "SIPAEVENT_TRUSTBOUNDARY", Form::kContainer},
    {0x40010002, "SIPAEVENT_ELAM_AGGREGATION", Form::kContainer},
    {0x40010003, "SIPAEVENT_LOADEDMODULE_AGGREGATION", Form::kContainer},
    {0xC0010004, "SIPAEVENT_TRUSTPOINT_AGGREGATION", Form::kContainer},
    {0x40010005, "SIPAEVENT_KSR_AGGREGATION", Form::kContainer},
    {0x40010006, "SIPAEVENT_KSR_SIGNED_MEASUREMENT_AGGREGATION", Form::kContainer},
    {0x00020001, "SIPAEVENT_INFORMATION", Form::kString},
    {0x00020002, "SIPAEVENT_BOOTCOUNTER", Form::kNumber64},
    {0x00020003, "SIPAEVENT_TRANSFER_CONTROL", Form::kHex32},
    {0x00020004, "SIPAEVENT_APPLICATION_RETURN", Form::kHex32},
    {0x00020005, "SIPAEVENT_BITLOCKER_UNLOCK", Form::kHex32},
    {0x00020006, "SIPAEVENT_EVENTCOUNTER", Form::kNumber64},
    {0x00020007, "SIPAEVENT_COUNTERID", Form::kHex64},
    {0x00020008, "SIPAEVENT_MORBIT_NOT_CANCELABLE", Form::kNumber32},
    {0x00020009, "SIPAEVENT_APPLICATION_SVN", Form::kNumber32},
    {0x0002000A, "SIPAEVENT_SVN_CHAIN_STATUS", Form::kNumber32},
    {0x0002000B, "SIPAEVENT_MORBIT_API_STATUS", Form::kNumber32},
    {0x00040001, "SIPAEVENT_BOOTDEBUGGING", Form::kBoolean},
    {0x00040002, "SIPAEVENT_BOOT_REVOCATION_LIST", Form::kStructure},
    {0x00050001, "SIPAEVENT_OSKERNELDEBUG", Form::kBoolean},
    {0x00050002, "SIPAEVENT_CODEINTEGRITY", Form::kBoolean},
    {0x00050003, "SIPAEVENT_TESTSIGNING", Form::kBoolean},
    {0x00050004, "SIPAEVENT_DATAEXECUTIONPREVENTION", Form::kNumber64},
    {0x00050005, "SIPAEVENT_SAFEMODE", Form::kBoolean},
    {0x00050006, "SIPAEVENT_WINPE", Form::kBoolean},
    {0x00050007, "SIPAEVENT_PHYSICALADDRESSEXTENSION", Form::kNumber64},
    {0x00050008, "SIPAEVENT_OSDEVICE", Form::kHex32},
    {0x00050009, "SIPAEVENT_SYSTEMROOT", Form::kString},
    {0x0005000A, "SIPAEVENT_HYPERVISOR_LAUNCH_TYPE", Form::kNumber64},
    {0x0005000B, "SIPAEVENT_HYPERVISOR_PATH", Form::kString},
    {0x0005000C, "SIPAEVENT_HYPERVISOR_IOMMU_POLICY", Form::kNumber64},
    {0x0005000D, "SIPAEVENT_HYPERVISOR_DEBUG", Form::kBoolean},
    {0x0005000E, "SIPAEVENT_DRIVER_LOAD_POLICY", Form::kHex32},
    {0x0005000F, "SIPAEVENT_SI_POLICY", Form::kStructure},
    {0x00050010, "SIPAEVENT_HYPERVISOR_MMIO_NX_POLICY", Form::kNumber64},
    {0x00050011, "SIPAEVENT_HYPERVISOR_MSR_FILTER_POLICY", Form::kNumber64},
    {0x00050012, "SIPAEVENT_VSM_LAUNCH_TYPE", Form::kNumber64},
    {0x00050013, "SIPAEVENT_OS_REVOCATION_LIST", Form::kStructure},
    {0x00050014, "SIPAEVENT_SMT_STATUS", Form::kNumber32},
    {0x00050020, "SIPAEVENT_VSM_IDK_INFO", Form::kStructure},
    {0x00050021, "SIPAEVENT_FLIGHTSIGNING", Form::kBoolean},
    {0x00050022, "SIPAEVENT_PAGEFILE_ENCRYPTION_ENABLED", Form::kBoolean},
    {0x00050023, "SIPAEVENT_VSM_IDKS_INFO", Form::kStructure},
    {0x00050024, "SIPAEVENT_HIBERNATION_DISABLED", Form::kBoolean},
    {0x00050025, "SIPAEVENT_DUMPS_DISABLED", Form::kBoolean},
    {0x00050026, "SIPAEVENT_DUMP_ENCRYPTION_ENABLED", Form::kBoolean},
    {0x00050027, "SIPAEVENT_DUMP_ENCRYPTION_KEY_DIGEST", Form::kBytes},
    {0x00050028, "SIPAEVENT_LSAISO_CONFIG", Form::kHex32},
    {0x00050029, "SIPAEVENT_SBCP_INFO", Form::kStructure},
    {0x00050030, "SIPAEVENT_HYPERVISOR_BOOT_DMA_PROTECTION", Form::kNumber32},
    {0x00060001, "SIPAEVENT_NOAUTHORITY", Form::kBytes},
    {0x00060002, "SIPAEVENT_AUTHORITYPUBKEY", Form::kBytes},
    {0x00070001, "SIPAEVENT_FILEPATH", Form::kString},
    {0x00070002, "SIPAEVENT_IMAGESIZE", Form::kNumber64},
    {0x00070003, "SIPAEVENT_HASHALGORITHMID", Form::kAlgorithm},
    {0x00070004, "SIPAEVENT_AUTHENTICODEHASH", Form::kBytes},
    {0x00070005, "SIPAEVENT_AUTHORITYISSUER", Form::kString},
    {0x00070006, "SIPAEVENT_AUTHORITYSERIAL", Form::kBytes},
    {0x00070007, "SIPAEVENT_IMAGEBASE", Form::kHex64},
    {0x00070008, "SIPAEVENT_AUTHORITYPUBLISHER", Form::kString},
    {0x00070009, "SIPAEVENT_AUTHORITYSHA1THUMBPRINT", Form::kBytes},
    {0x0007000A, "SIPAEVENT_IMAGEVALIDATED", Form::kBoolean},
    {0x0007000B, "SIPAEVENT_MODULE_SVN", Form::kNumber32},
    {0x80080001, "SIPAEVENT_QUOTE", Form::kBytes},
    {0x80080002, "SIPAEVENT_QUOTESIGNATURE", Form::kBytes},
    {0x80080003, "SIPAEVENT_AIKID", Form::kString},
    {0x80080004, "SIPAEVENT_AIKPUBDIGEST", Form::kBytes},
    {0x00090001, "SIPAEVENT_ELAM_KEYNAME", Form::kString},
    {0x00090002, "SIPAEVENT_ELAM_CONFIGURATION", Form::kBytes},
    {0x00090003, "SIPAEVENT_ELAM_POLICY", Form::kBytes},
    {0x00090004, "SIPAEVENT_ELAM_MEASURED", Form::kBytes},
    {0x000A0001, "SIPAEVENT_VBS_VSM_REQUIRED", Form::kBoolean},
    {0x000A0002, "SIPAEVENT_VBS_SECUREBOOT_REQUIRED", Form::kBoolean},
    {0x000A0003, "SIPAEVENT_VBS_IOMMU_REQUIRED", Form::kBoolean},
    {0x000A0004, "SIPAEVENT_VBS_MMIO_NX_REQUIRED", Form::kBoolean},
    {0x000A0005, "SIPAEVENT_VBS_MSR_FILTERING_REQUIRED", Form::kBoolean},
    {0x000A0006, "SIPAEVENT_VBS_MANDATORY_ENFORCEMENT", Form::kBoolean},
    {0x000A0007, "SIPAEVENT_VBS_HVCI_POLICY", Form::kHex64},
    {0x000A0008, "SIPAEVENT_VBS_MICROSOFT_BOOT_CHAIN_REQUIRED", Form::kBoolean},
    {0x000A0009, "SIPAEVENT_VBS_DUMP_USES_AMEROOT", Form::kBoolean},
    {0x000A000A, "SIPAEVENT_VBS_VSM_NOSECRETS_ENFORCED", Form::kBoolean},
    {0x000B0001, "SIPAEVENT_KSR_SIGNATURE", Form::kBytes},
    {0x000C0001, "SIPAEVENT_DRTM_STATE_AUTH", Form::kBytes},
    {0x000C0002, "SIPAEVENT_DRTM_SMM_LEVEL", Form::kNumber32},
    {0x000C0003, "SIPAEVENT_DRTM_AMD_SMM_HASH", Form::kBytes},
    {0x000C0004, "SIPAEVENT_DRTM_AMD_SMM_SIGNER_KEY", Form::kBytes},
};

class SipaTypeTest : public ::testing::TestWithParam<TypeCase> {};

// A value of each form, and the lines it reads as (the type's line first).
TEST_P(SipaTypeTest, ReadsByItsNameAndTheFormOfItsValue) {
  const TypeCase &c = GetParam();
  Bytes value;
  std::string lines;
  switch (c.form) {
    case Form::kContainer:
      value = Sipa(0x00020002, ByteWriter().U64(7).bytes);
      lines =
          "  SIPA event 1:\n"
          "    type: 0x20002 (SIPAEVENT_BOOTCOUNTER)\n"
          "    value: 7\n";
      break;
    case Form::kBoolean:
      value = {1};
      lines = "  value: 1 (true)\n";
      break;
    case Form::kNumber32:
      value = ByteWriter().U32(70000).bytes;
      lines = "  value: 70000\n";
      break;
    case Form::kNumber64:
      value = ByteWriter().U64(0x100000001).bytes;
      lines = "  value: 4294967297\n";
      break;
    case Form::kHex32:
      value = ByteWriter().U32(0x10004).bytes;
      lines = "  value: 0x10004\n";
      break;
    case Form::kHex64:
      value = ByteWriter().U64(0xFFFFF80012345000).bytes;
      lines = "  value: 0xfffff80012345000\n";
      break;
    case Form::kString:
      value = Wide("\\Windows\\system32\\winload.efi");
      lines = "  value: \"\\Windows\\system32\\winload.efi\"\n";
      break;
    case Form::kBytes:
      value = {0xDE, 0xAD, 0xBE, 0xEF};
      lines = "  value: deadbeef\n";
      break;
    case Form::kAlgorithm:
      value = ByteWriter().U32(0x8004).bytes;
      lines = "  value: 0x8004 (CALG_SHA1)\n";
      break;
    case Form::kStructure:
      // Too short for any of the structures' fields.
      value = {0x01};
      lines =
          "  problem: the value's fields run past it\n"
          "  value: 01\n";
      break;
  }
  char type[16];
  std::snprintf(type, sizeof(type), "0x%x", c.type);
  EXPECT_EQ(Decoded(kEvEventTag, Sipa(c.type, value)),
            "SIPA event 1:\n  type: " + std::string(type) + " (" + c.name + ")\n" + lines);
}

INSTANTIATE_TEST_SUITE_P(PublishedList, SipaTypeTest, ::testing::ValuesIn(kTypes),
                         [](const auto &info) { return std::string(info.param.name); });

// --- structured values, and the hash algorithm's identifier ---

struct ValueCase {
  const char *name;
  uint32_t type;
  Bytes value;
  const char *lines;  // after the type's line
};

class SipaValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SipaValueTest, ReadsItsFields) {
  const ValueCase &c = GetParam();
  const std::string text = Decoded(kEvEventTag, Sipa(c.type, c.value));
  const size_t first = text.find('\n', text.find('\n') + 1) + 1;
  EXPECT_EQ(text.substr(first), c.lines) << text;
}

const Bytes kDigest = Bytes(32, 0x5A);
std::string Hex5a(size_t bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes; i++) hex += "5a";
  return hex;
}

// 2017-12-12 17:43:11 UTC as a FILETIME: 100 ns ticks since 1601-01-01,
// 13157574191 seconds (134774 days to 1970, then 1513100591 s).
constexpr uint64_t kFiletime = 131575741910000000ull;

INSTANTIATE_TEST_SUITE_P(
    Values, SipaValueTest,
    ::testing::Values(
        ValueCase{"OsRevocationListOfAnUnknownAlgorithmWithBytesAfter", 0x00050013,
                  ByteWriter().U64(kFiletime).U32(2).U16(0x00FE).Raw({1, 2}).U8(9).bytes,
                  "  creation time: 2017-12-12 17:43:11 UTC\n"
                  "  hash algorithm: 0xfe (unknown)\n"
                  "  digest: 0102\n"
                  "  bytes after digest: 09\n"},
        // A FILETIME past the year 9999 is shown as the number.
        ValueCase{"RevocationListOfATimePastTheCalendar", 0x00040002,
                  ByteWriter().U64(~0ull).U32(0).U16(0x0004).bytes,
                  "  creation time: 0xffffffffffffffff\n"
                  "  hash algorithm: 0x4 (sha1)\n"
                  "  digest: (none)\n"},
        // VarDataOffset inside the fixed fields: not a digest's place.
        ValueCase{"SecureBootCustomPolicyWithItsDigestInsideItsFields", 0x00050029,
                  ByteWriter().U32(1).U32(19).U16(0x000B).U16(1).U32(0).U32(0).U8(7).bytes,
                  "  problem: the value's fields run past it\n"
                  "  value: 01000000130000000b000100000000000000000007\n"},
        ValueCase{"VsmIdentityKey", 0x00050020,
                  ByteWriter()
                      .U32(1)
                      .U32(2048)
                      .U32(3)
                      .U32(4)
                      .Raw({0x01, 0x00, 0x01})
                      .Raw({0xC0, 0xFF, 0xEE, 0x01})
                      .bytes,
                  "  key algorithm: 1 (RSA)\n"
                  "  key bits: 2048\n"
                  "  public exponent: 010001\n"
                  "  modulus: c0ffee01\n"},
        ValueCase{"VsmIdentityKeysOfAnotherAlgorithm", 0x00050023,
                  ByteWriter().U32(2).Raw({0xAA, 0xBB}).bytes,
                  "  key algorithm: 2 (unknown)\n"
                  "  key data: aabb\n"},
        ValueCase{"VsmIdentityKeyCutInsideItsModulus", 0x00050020,
                  ByteWriter().U32(1).U32(2048).U32(1).U32(256).Raw({0x03, 0xAB}).bytes,
                  "  key algorithm: 1 (RSA)\n"
                  "  problem: the key's fields run past the value\n"
                  "  key data: 00080000010000000001000003ab\n"},
        ValueCase{"HashAlgorithmIdsOfCryptoApi", 0x00070003, ByteWriter().U32(0x800C).bytes,
                  "  value: 0x800c (CALG_SHA_256)\n"},
        ValueCase{"Sha1AlgorithmId", 0x00070003, ByteWriter().U32(0x8004).bytes,
                  "  value: 0x8004 (CALG_SHA1)\n"},
        ValueCase{"Md5AlgorithmId", 0x00070003, ByteWriter().U32(0x8003).bytes,
                  "  value: 0x8003 (CALG_MD5)\n"},
        ValueCase{"Sha384AlgorithmId", 0x00070003, ByteWriter().U32(0x800D).bytes,
                  "  value: 0x800d (CALG_SHA_384)\n"},
        ValueCase{"Sha512AlgorithmId", 0x00070003, ByteWriter().U32(0x800E).bytes,
                  "  value: 0x800e (CALG_SHA_512)\n"},
        ValueCase{"UnknownAlgorithmId", 0x00070003, ByteWriter().U32(0x800F).bytes,
                  "  value: 0x800f (unknown)\n"},
        // BOOLEAN: any byte but 0 is true.
        ValueCase{"FalseBoolean", 0x00050003, {0}, "  value: 0 (false)\n"},
        ValueCase{"BooleanOfAnotherNonZeroByte", 0x00050003, {2}, "  value: 2 (true)\n"},
        ValueCase{"BooleanOfTwoBytes",
                  0x00050003,
                  {1, 0},
                  "  problem: the value's size is not that of its type\n"
                  "  value: 0100\n"},
        ValueCase{"NumberOfThreeBytes",
                  0x00020002,
                  {1, 2, 3},
                  "  problem: the value's size is not that of its type\n"
                  "  value: 010203\n"},
        ValueCase{"NumberOfOneByte", 0x00020002, {0xFF}, "  value: 255\n"},
        ValueCase{"NumberOfTwoBytes", 0x00020002, {0x34, 0x12}, "  value: 4660\n"},
        ValueCase{"HexOfNineBytes", 0x00070007, Bytes(9, 1),
                  "  problem: the value's size is not that of its type\n"
                  "  value: 010101010101010101\n"},
        ValueCase{"AlgorithmIdOfTwoBytes",
                  0x00070003,
                  {0x0C, 0x80},
                  "  problem: the value's size is not that of its type\n"
                  "  value: 0c80\n"},
        ValueCase{"StringOfAnOddSize",
                  0x00070001,
                  {'a', 0, 'b'},
                  "  problem: the value's size is not that of its type\n"
                  "  value: 610062\n"},
        ValueCase{"StringWithoutItsNul", 0x00070001, ByteWriter().Ucs2("a.efi").bytes,
                  "  value: \"a.efi\"\n"},
        ValueCase{"StringWithBytesAfterItsNul", 0x00070001,
                  ByteWriter().Ucs2("a").U16(0).U16(0x4242).bytes,
                  "  value: \"a\"\n"
                  "  bytes after string: 4242\n"},
        // Its units only: not the next event's.
        ValueCase{"StringWithoutItsNulBeforeAnotherEvent", 0x40010003,
                  Concat({Sipa(0x00070001, ByteWriter().Ucs2("a.efi").bytes),
                          Sipa(0x00070002, ByteWriter().U64(7).bytes)}),
                  "  SIPA event 1:\n"
                  "    type: 0x70001 (SIPAEVENT_FILEPATH)\n"
                  "    value: \"a.efi\"\n"
                  "  SIPA event 2:\n"
                  "    type: 0x70002 (SIPAEVENT_IMAGESIZE)\n"
                  "    value: 7\n"},
        ValueCase{"StringPaddedWithNuls", 0x00070001, ByteWriter().Ucs2("a").U16(0).U16(0).bytes,
                  "  value: \"a\"\n"},
        ValueCase{"StringWithControlsEscaped", 0x00070001, Wide("\x1b[2J\"x\""),
                  "  value: \"\\x1b[2J\\\"x\\\"\"\n"},
        ValueCase{
            "InformationOfBytesThatAreNoText", 0x00020001, {0x01, 0x02, 0x03}, "  value: 010203\n"},
        ValueCase{"EmptyBytes", 0x00070004, {}, "  value: (none)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The cases above whose lines are long, written out here.
TEST(SipaValues, StructuresShowEachField) {
  auto lines = [](uint32_t type, const Bytes &value) {
    const std::string text = Decoded(kEvEventTag, Sipa(type, value));
    return text.substr(text.find('\n', text.find('\n') + 1) + 1);
  };
  EXPECT_EQ(
      lines(0x00040002, ByteWriter().U64(kFiletime + 1234).U32(32).U16(0x000B).Raw(kDigest).bytes),
      "  creation time: 2017-12-12 17:43:11 UTC\n"
      "  hash algorithm: 0xb (sha256)\n"
      "  digest: " +
          Hex5a(32) + "\n");
  EXPECT_EQ(lines(0x00040002, ByteWriter().U64(kFiletime).U32(33).U16(0x000B).Raw(kDigest).bytes),
            "  problem: the value's fields run past it\n"
            "  value: " +
                std::string("80a19aad7073d301210000000b00") + Hex5a(32) + "\n");
  EXPECT_EQ(lines(0x0005000F, ByteWriter()
                                  .U64(0x000A000053020000)
                                  .U16(26)
                                  .U16(0x000B)
                                  .U32(32)
                                  .Ucs2("SiPolicy.p7b")
                                  .U16(0)
                                  .Raw(kDigest)
                                  .bytes),
            "  policy version: 0xa000053020000\n"
            "  policy name: \"SiPolicy.p7b\"\n"
            "  hash algorithm: 0xb (sha256)\n"
            "  digest: " +
                Hex5a(32) + "\n");
  EXPECT_EQ(lines(0x00050029, ByteWriter()
                                  .U32(1)
                                  .U32(20)
                                  .U16(0x000B)
                                  .U16(32)
                                  .U32(0x5)
                                  .U32(2)
                                  .Raw(kDigest)
                                  .Raw({0xAB})
                                  .bytes),
            "  payload version: 1\n"
            "  hash algorithm: 0xb (sha256)\n"
            "  options: 0x5\n"
            "  signers: 2\n"
            "  digest: " +
                Hex5a(32) +
                "\n"
                "  bytes after digest: ab\n");
}

// A revocation list's creation time, a FILETIME, read as the UTC date it
// is: the first second of 1970, leap days of a 400-year and of no 100-year
// leap year, the last second of the year 9999; before 1970 and after 9999
// as the number.
TEST(SipaValues, CreationTimesAreUtcDates) {
  struct Case {
    uint64_t filetime;
    const char *text;
  };
  const Case cases[] = {
      {116444736000000000ull, "1970-01-01 00:00:00 UTC"},
      {116444735990000000ull, "0x19db1ded4a5e980"},
      {125911583990000000ull, "1999-12-31 23:59:59 UTC"},
      {125963012960000000ull, "2000-02-29 12:34:56 UTC"},
      {125963424000000000ull, "2000-03-01 00:00:00 UTC"},
      {157519296010000000ull, "2100-02-28 00:00:01 UTC"},
      {157520160000000000ull, "2100-03-01 00:00:00 UTC"},
      {133801631990000000ull, "2024-12-31 23:59:59 UTC"},
      {2650467743999999999ull, "9999-12-31 23:59:59 UTC"},
      {2650467744000000000ull, "0x24c85a5ed1c04000"},
      {0, "0x0"},
  };
  for (const Case &c : cases) {
    const std::string text =
        Decoded(kEvEventTag, Sipa(0x00040002, ByteWriter().U64(c.filetime).U32(0).U16(4).bytes));
    EXPECT_NE(text.find("  creation time: " + std::string(c.text) + "\n"), std::string::npos)
        << text;
  }
}

// --- containers, the trust point, and what does not fit ---

TEST(SipaEvents, ContainersNestAndEventsFollowEachOther) {
  const Bytes module = Sipa(
      0x40010003, Concat({Sipa(0x00070001, Wide("\\bootmgfw.efi")),
                          Sipa(0x00070002, ByteWriter().U64(69632).bytes), Sipa(0x0007000A, {1})}));
  const Bytes boundary = Sipa(
      0x40010001,
      Concat({Sipa(0x00020007, ByteWriter().U64(0x1410001).bytes), module, Sipa(0x00050002, {0})}));
  const Bytes key = Sipa(0x00060002, {0x30, 0x82});
  EXPECT_EQ(Decoded(kEvEventTag, Concat({boundary, key}), 13),
            "SIPA event 1:\n"
            "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
            "  SIPA event 1:\n"
            "    type: 0x20007 (SIPAEVENT_COUNTERID)\n"
            "    value: 0x1410001\n"
            "  SIPA event 2:\n"
            "    type: 0x40010003 (SIPAEVENT_LOADEDMODULE_AGGREGATION)\n"
            "    SIPA event 1:\n"
            "      type: 0x70001 (SIPAEVENT_FILEPATH)\n"
            "      value: \"\\bootmgfw.efi\"\n"
            "    SIPA event 2:\n"
            "      type: 0x70002 (SIPAEVENT_IMAGESIZE)\n"
            "      value: 69632\n"
            "    SIPA event 3:\n"
            "      type: 0x7000a (SIPAEVENT_IMAGEVALIDATED)\n"
            "      value: 1 (true)\n"
            "  SIPA event 3:\n"
            "    type: 0x50002 (SIPAEVENT_CODEINTEGRITY)\n"
            "    value: 0 (false)\n"
            "SIPA event 2:\n"
            "  type: 0x60002 (SIPAEVENT_AUTHORITYPUBKEY)\n"
            "  value: 3082\n");
}

// The block Windows logs on no PCR: the AIK's name and the digest of its
// public key, a quote and the quote's signature, in a trust point.
TEST(SipaEvents, WindowsAikBlockOnNoPcrReadsAsATrustPoint) {
  // TPM_GENERATED_VALUE, TPM_ST_ATTEST_QUOTE: the start of a TPMS_ATTEST.
  const Bytes quote = {0xFF, 'T', 'C', 'G', 0x80, 0x18};
  const Bytes block = Sipa(
      0xC0010004, Concat({Sipa(0x80080003, Wide("Windows AIK")), Sipa(0x80080004, Bytes(20, 0xA1)),
                          Sipa(0x80080001, quote), Sipa(0x80080002, {0x5E, 0x61})}));
  EXPECT_EQ(Decoded(kEvNoAction, block, 0xFFFFFFFF),
            "SIPA event 1:\n"
            "  type: 0xc0010004 (SIPAEVENT_TRUSTPOINT_AGGREGATION)\n"
            "  SIPA event 1:\n"
            "    type: 0x80080003 (SIPAEVENT_AIKID)\n"
            "    value: \"Windows AIK\"\n"
            "  SIPA event 2:\n"
            "    type: 0x80080004 (SIPAEVENT_AIKPUBDIGEST)\n"
            "    value: a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\n"
            "  SIPA event 3:\n"
            "    type: 0x80080001 (SIPAEVENT_QUOTE)\n"
            "    value: ff5443478018\n"
            "  SIPA event 4:\n"
            "    type: 0x80080002 (SIPAEVENT_QUOTESIGNATURE)\n"
            "    value: 5e61\n");
  // A record that starts with no SIPA type is read by its signature still.
  EXPECT_EQ(Decoded(kEvNoAction, ByteWriter().Ascii("StartupLocality").U8(0).U8(3).bytes, 0),
            "signature: \"StartupLocality\"\nlocality: 3\n");
}

struct BoundCase {
  const char *name;
  uint32_t event_type;
  Bytes data;
  const char *text;
};

class SipaBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SipaBoundTest, WhatDoesNotFitIsSaid) {
  EXPECT_EQ(Decoded(GetParam().event_type, GetParam().data), GetParam().text);
}

// Containers six deep hold a seventh, whose events are not read.
Bytes Nested(unsigned depth, const Bytes &inside) {
  Bytes event = inside;
  for (unsigned i = 0; i < depth; i++) event = Sipa(0x40010001, event);
  return event;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SipaBoundTest,
    ::testing::Values(
        BoundCase{"EventWhoseSizeRunsPastItsContainer", kEvEventTag,
                  Sipa(0x40010001, ByteWriter().U32(0x00020002).U32(9).U64(5).bytes),
                  "SIPA event 1:\n"
                  "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "  SIPA event 1:\n"
                  "    type: 0x20002 (SIPAEVENT_BOOTCOUNTER)\n"
                  "    problem: the event's size runs past the data it is in\n"
                  "    value: 0500000000000000\n"},
        BoundCase{"EventDataEndingInsideATypeAndSize", kEvEventTag,
                  Concat({Sipa(0x00050003, {0}), Bytes{0x02, 0x00, 0x02}}),
                  "SIPA event 1:\n"
                  "  type: 0x50003 (SIPAEVENT_TESTSIGNING)\n"
                  "  value: 0 (false)\n"
                  "problem: the data ends inside a SIPA event's type and size\n"
                  "bytes after SIPA events: 020002\n"},
        BoundCase{"ContainersNestedPastTheBound", kEvEventTag,
                  Nested(7, Sipa(0x00020002, ByteWriter().U64(1).bytes)),
                  "SIPA event 1:\n"
                  "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "  SIPA event 1:\n"
                  "    type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "    SIPA event 1:\n"
                  "      type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "      SIPA event 1:\n"
                  "        type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "        SIPA event 1:\n"
                  "          type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "          SIPA event 1:\n"
                  "            type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "            SIPA event 1:\n"
                  "              type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "              problem: the containers nest deeper than the decoder follows\n"
                  "              value: 02000200080000000100000000000000\n"},
        BoundCase{"ContainersNestedToTheBound", kEvEventTag,
                  Nested(6, Sipa(0x00020002, ByteWriter().U64(1).bytes)),
                  "SIPA event 1:\n"
                  "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "  SIPA event 1:\n"
                  "    type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "    SIPA event 1:\n"
                  "      type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "      SIPA event 1:\n"
                  "        type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "        SIPA event 1:\n"
                  "          type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "          SIPA event 1:\n"
                  "            type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "            SIPA event 1:\n"
                  "              type: 0x20002 (SIPAEVENT_BOOTCOUNTER)\n"
                  "              value: 1\n"},
        // A type of the container category the list does not name still
        // holds events; another unnamed type's value is text or bytes.
        BoundCase{"UnnamedTypesOfTheContainerCategoryAndOthers", kEvEventTag,
                  Concat({Sipa(0x40010001, Sipa(0x40010077, Sipa(0x00020077, Wide("why")))),
                          Sipa(0x00030001, {0x00, 0xFF})}),
                  "SIPA event 1:\n"
                  "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                  "  SIPA event 1:\n"
                  "    type: 0x40010077 (unknown)\n"
                  "    SIPA event 1:\n"
                  "      type: 0x20077 (unknown)\n"
                  "      value: \"why\"\n"
                  "SIPA event 2:\n"
                  "  type: 0x30001 (unknown)\n"
                  "  value: 00ff\n"},
        // Each event says its own problem.
        BoundCase{"SiblingsEachSayTheirProblem", kEvEventTag,
                  Concat({Sipa(0x00050003, {1, 0}), Sipa(0x00050002, {0, 1})}),
                  "SIPA event 1:\n"
                  "  type: 0x50003 (SIPAEVENT_TESTSIGNING)\n"
                  "  problem: the value's size is not that of its type\n"
                  "  value: 0100\n"
                  "SIPA event 2:\n"
                  "  type: 0x50002 (SIPAEVENT_CODEINTEGRITY)\n"
                  "  problem: the value's size is not that of its type\n"
                  "  value: 0001\n"},
        BoundCase{
            "ContainerAndItsEventEachSayTheirProblem", kEvEventTag,
            Concat({Sipa(0x40010001, Concat({Sipa(0x00050003, {1, 0}), Bytes{1}})), Bytes{2, 0}}),
            "SIPA event 1:\n"
            "  type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
            "  SIPA event 1:\n"
            "    type: 0x50003 (SIPAEVENT_TESTSIGNING)\n"
            "    problem: the value's size is not that of its type\n"
            "    value: 0100\n"
            "  problem: the data ends inside a SIPA event's type and size\n"
            "  bytes after SIPA events: 01\n"
            "problem: the data ends inside a SIPA event's type and size\n"
            "bytes after SIPA events: 0200\n"},
        // A tag ID the list does not give is a tagged event, its data text.
        BoundCase{"TaggedEventOfAnotherIdReadsAsATaggedEvent", kEvEventTag,
                  ByteWriter().U32(0x8F3B22EC).U32(13).Ascii("Linux initrd").U8(0).bytes,
                  "tag ID: 0x8f3b22ec\n"
                  "tag size: 13\n"
                  "tag string: \"Linux initrd\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Past the most events one event's data shows, the rest is bytes: a log
// of a gigabyte of empty events makes a bounded report.
TEST(SipaEvents, EventsPastTheMostAreNotRead) {
  constexpr size_t kMost = 65536;
  ByteWriter w;
  for (size_t i = 0; i < kMost + 2; i++) w.U32(0x00060001).U32(0);
  const std::string text = Decoded(kEvEventTag, w.bytes);
  const std::string tail =
      "SIPA event 65536:\n"
      "  type: 0x60001 (SIPAEVENT_NOAUTHORITY)\n"
      "  value: (none)\n"
      "problem: more than 65536 SIPA events: the rest is not decoded\n"
      "bytes after SIPA events: 01000600000000000100060000000000\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Those in containers count too.
  ByteWriter inner;
  for (size_t i = 0; i < kMost; i++) inner.U32(0x00060001).U32(0);
  const std::string nested =
      Decoded(kEvEventTag, Concat({Sipa(0x40010001, inner.bytes), Sipa(0x00060001, {})}));
  EXPECT_NE(nested.find("  SIPA event 65535:\n"), std::string::npos);
  EXPECT_EQ(nested.find("  SIPA event 65536:\n"), std::string::npos);
  const std::string inner_problem =
      "  problem: more than 65536 SIPA events: the rest is not decoded\n"
      "  bytes after SIPA events: 0100060000000000\n";
  const std::string outer_problem =
      "problem: more than 65536 SIPA events: the rest is not decoded\n"
      "bytes after SIPA events: 0100060000000000\n";
  EXPECT_EQ(nested.substr(nested.size() - inner_problem.size() - outer_problem.size()),
            inner_problem + outer_problem);
}

}  // namespace
