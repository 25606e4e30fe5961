// The text forms the decoders build on, from UTF-8's encoding table, UTF-16's
// surrogates and the GUIDs' published values: code points written as UTF-8
// and read back at every boundary of the table, the readers' tests of what
// is text (ASCII and UTF-8, UCS-2, a boot loader's UTF-16), and the names
// of well-known GUIDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/Text.h"

namespace {

// --- code points and UTF-8 ---

struct Utf8Case {
  uint32_t code;
  std::string utf8;
};

// The first and last code point of each length, and one between.
const Utf8Case kUtf8[] = {
    {0x0000, std::string(1, '\0')},
    {0x0041, "A"},
    {0x007F, "\x7F"},
    {0x0080, "\xC2\x80"},
    {0x00E9, "\xC3\xA9"},
    {0x07FF, "\xDF\xBF"},
    {0x0800, "\xE0\xA0\x80"},
    {0x20AC, "\xE2\x82\xAC"},
    {0xD7FF, "\xED\x9F\xBF"},
    {0xE000, "\xEE\x80\x80"},
    {0xFFFD, "\xEF\xBF\xBD"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x1F600, "\xF0\x9F\x98\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, EveryLengthIsWrittenAndReadBack) {
  for (const Utf8Case &c : kUtf8) {
    std::string out = "x";
    eventlog::AppendUtf8(out, c.code);
    EXPECT_EQ(out, "x" + c.utf8) << std::hex << c.code;
    const std::string text = "x" + c.utf8 + "y";
    const size_t length = eventlog::Utf8SequenceLength(text, 1);
    EXPECT_EQ(length, c.utf8.size()) << std::hex << c.code;
    EXPECT_EQ(eventlog::Utf8CodePoint(text, 1, length), c.code) << std::hex << c.code;
  }
}

TEST(Utf8, SequencesThatAreNotUtf8StartNone) {
  const std::string cases[] = {
      "\x80",              // a continuation byte alone
      "\xBF",              // the last of them
      "\xC0\x80",          // an overlong NUL
      "\xC1\xBF",          // an overlong U+007F
      "\xC2",              // cut
      "\xC2\x41",          // not continued
      "\xC2\xC0",          // continued by a lead byte
      "\xE0\x9F\xBF",      // an overlong U+07FF
      "\xE2\x82",          // cut
      "\xE2\x82\x41",      // its third byte no continuation
      "\xE2\x82\xC0",      // nor this one
      "\xED\xA0\x80",      // U+D800, a surrogate
      "\xED\xBF\xBF",      // U+DFFF
      "\xF0\x8F\xBF\xBF",  // an overlong U+FFFF
      "\xF0\x90\x80",      // cut
      "\xF0\x90\x80\x41",  // its fourth byte no continuation
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // no lead byte past F4
      "\xF8\x88\x80\x80",  // nor five-byte forms
      "\xFF",
  };
  for (const std::string &c : cases) {
    EXPECT_EQ(eventlog::Utf8SequenceLength(c, 0), 0u) << testing::PrintToString(c);
  }
  // The second byte's range begins at 0x80 (E0 and F0 aside).
  EXPECT_EQ(eventlog::Utf8SequenceLength("\xC2\x7F", 0), 0u);
  EXPECT_EQ(eventlog::Utf8SequenceLength("\xE1\x7F\x80", 0), 0u);
  EXPECT_EQ(eventlog::Utf8SequenceLength("\xE1\x80\x7F", 0), 0u);
  EXPECT_EQ(eventlog::Utf8SequenceLength("\xC2\xBF", 0), 2u);
  // The sequence's own bytes, not those after it.
  EXPECT_EQ(eventlog::Utf8SequenceLength(std::string_view("\xE2\x82\xAC", 2), 0), 0u);
}

// The code points no text from a log reaches a terminal as: C0 controls,
// DEL, C1 controls, the bidirectional embeddings and overrides (U+202A to
// U+202E) and isolates (U+2066 to U+2069); those beside them are text.
TEST(Utf8, UnsafeCodePointsAreTheControlsAndBidirectionalOnes) {
  for (uint32_t code : {0x00u, 0x09u, 0x1Bu, 0x1Fu, 0x7Fu, 0x80u, 0x9Bu, 0x9Fu, 0x202Au, 0x202Cu,
                        0x202Eu, 0x2066u, 0x2069u}) {
    EXPECT_TRUE(eventlog::IsUnsafeCodePoint(code)) << std::hex << code;
  }
  for (uint32_t code :
       {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xE9u, 0x2029u, 0x202Fu, 0x2065u, 0x206Au, 0xFFFDu, 0x1F600u}) {
    EXPECT_FALSE(eventlog::IsUnsafeCodePoint(code)) << std::hex << code;
  }
}

// Bytes printed as they are, from space to tilde; the others escaped.
TEST(Utf8, PrintableAsciiIsKeptAndTheRestEscaped) {
  std::string out;
  eventlog::AppendPrintable(out, "\x1F \x7E\x7F", false);
  EXPECT_EQ(out, "\\x1f ~\\x7f");
}

// --- what reads as text ---

struct TextCase {
  const char *name;
  std::string bytes;
  bool text;
  size_t length = 0;  // without the NULs that end it
};

class IsTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IsTextTest, ReadsAsTextOrNot) {
  const TextCase &c = GetParam();
  size_t length = 12345;
  EXPECT_EQ(eventlog::IsText((const uint8_t *)c.bytes.data(), c.bytes.size(), &length), c.text);
  EXPECT_EQ(length, c.text ? c.length : 12345u);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, IsTextTest,
    ::testing::Values(TextCase{"Ascii", "ACPI DATA", true, 9},
                      TextCase{"EndedByNuls", "ACPI DATA\0\0\0"s, true, 9},
                      TextCase{"TabsAndLineEnds", "a\tb\r\n", true, 5},
                      TextCase{"Utf8OfEachLength", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 9},
                      TextCase{"Empty", "", false}, TextCase{"NulsOnly", "\0\0"s, false},
                      TextCase{"LoneContinuationByte", "ab\x80", false},
                      TextCase{"LeadByteCut", "ab\xE2\x82", false},
                      TextCase{"Control", "a\x01", false}, TextCase{"Escape", "\x1b[2J", false},
                      TextCase{"Delete", "a\x7F", false}, TextCase{"NulInside", "a\0b"s, false},
                      TextCase{"SpaceAndTilde", " ~", true, 2},
                      TextCase{"UnitSeparator", "a\x1F", false}),
    [](const auto &info) { return std::string(info.param.name); });

// UTF-16LE of these units.
std::string Units(std::initializer_list<uint16_t> units) {
  std::string bytes;
  for (uint16_t unit : units) {
    bytes.push_back((char)(unit & 0xFF));
    bytes.push_back((char)(unit >> 8));
  }
  return bytes;
}

class IsUcs2TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IsUcs2TextTest, ReadsAsPrintableAsciiOrNot) {
  const TextCase &c = GetParam();
  size_t units = 12345;
  EXPECT_EQ(eventlog::IsUcs2Text((const uint8_t *)c.bytes.data(), c.bytes.size(), &units), c.text);
  EXPECT_EQ(units, c.text ? c.length : 12345u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsUcs2TextTest,
    ::testing::Values(TextCase{"Ascii", Units({'2', '.', '5'}), true, 3},
                      TextCase{"EndedByNuls", Units({'v', '1', 0, 0}), true, 2},
                      TextCase{"SpaceAndTilde", Units({' ', '~'}), true, 2},
                      TextCase{"OddSize", Units({'a'}) + "b", false},
                      TextCase{"OneByte", "a", false}, TextCase{"OneUnit", Units({'A'}), true, 1},
                      TextCase{"NulsOnly", Units({0, 0}), false},
                      TextCase{"Control", Units({'a', 0x1F}), false},
                      TextCase{"Delete", Units({'a', 0x7F}), false},
                      TextCase{"BeyondAscii", Units({'a', 0xE9}), false},
                      TextCase{"NulInside", Units({'a', 0, 'b'}), false}),
    [](const auto &info) { return std::string(info.param.name); });

class IsUtf16TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IsUtf16TextTest, ReadsAsTextOrNot) {
  const TextCase &c = GetParam();
  size_t units = 12345;
  EXPECT_EQ(eventlog::IsUtf16Text((const uint8_t *)c.bytes.data(), c.bytes.size(), &units), c.text);
  EXPECT_EQ(units, c.text ? c.length : 12345u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsUtf16TextTest,
    ::testing::Values(
        TextCase{"CommandLine", Units({'q', 'u', 'i', 'e', 't', 0}), true, 5},
        TextCase{"NulAByteShort", Units({'r', 'w'}) + "\0"s, true, 2},
        TextCase{"NoNul", Units({'r', 'w'}), true, 2},
        TextCase{"TabsAndLineEnds", Units({'a', '\t', '\r', '\n'}), true, 4},
        TextCase{"LatinAndAPairBesideAscii", Units({'a', 'b', 0xE9, 0xD83D, 0xDE00}), true, 5},
        // Half ASCII is enough; less is binary.
        TextCase{"HalfAscii", Units({'a', 0x4E2D}), true, 2},
        TextCase{"UnderHalfAscii", Units({'a', 0x4E2D, 0x6587}), false},
        TextCase{"PairCountsAsOneCharacter", Units({'a', 0xD83D, 0xDE00}), true, 3},
        TextCase{"BidirectionalControlIsText", Units({'a', 'b', 0x202E}), true, 3},
        TextCase{"OddByteNotNul", Units({'r', 'w'}) + "\x01", false}, TextCase{"Empty", "", false},
        TextCase{"NulsOnly", Units({0, 0}) + "\0"s, false},
        TextCase{"NulInside", Units({'a', 0, 'b'}), false},
        TextCase{"Control", Units({'a', 0x01}), false},
        TextCase{"Delete", Units({'a', 'b', 0x7F}), false},
        TextCase{"C1Control", Units({'a', 'b', 0x85}), false},
        TextCase{"LastC1Control", Units({'a', 'b', 0x9F}), false},
        TextCase{"FirstLatin1", Units({'a', 'b', 0xA0}), true, 3},
        TextCase{"HighSurrogateAlone", Units({'a', 'b', 0xD800, 'c'}), false},
        TextCase{"HighSurrogateLast", Units({'a', 'b', 0xDBFF}), false},
        TextCase{"FirstHighSurrogateLast", Units({'a', 'b', 0xD800}), false},
        TextCase{"LowSurrogateAlone", Units({'a', 'b', 0xDC00}), false},
        TextCase{"LastLowSurrogateAlone", Units({'a', 'b', 0xDFFF}), false},
        TextCase{"TwoHighSurrogates", Units({'a', 'b', 0xD800, 0xD800}), false},
        TextCase{"Nonchararacters", Units({'a', 'b', 0xFFFE}), false},
        TextCase{"LastNoncharacter", Units({'a', 'b', 0xFFFF}), false},
        TextCase{"BeforeTheHighSurrogatesThenALowOne", Units({'a', 'b', 0xD7FF, 0xDC00}), false},
        TextCase{"BeforeTheHighSurrogates", Units({'a', 'b', 0xD7FF}), true, 3},
        TextCase{"LastHighSurrogatePaired", Units({'a', 'b', 0xDBFF, 0xDC00}), true, 4},
        TextCase{"LastLowSurrogatePaired", Units({'a', 'b', 0xDBFF, 0xDFFF}), true, 4},
        TextCase{"HighSurrogateThenNoLowOne", Units({'a', 'b', 0xD800, 0xE000}), false},
        TextCase{"PairFirst", Units({0xD83D, 0xDE00, 'a', 'b'}), true, 4},
        TextCase{"SpaceAndTilde", Units({' ', '~'}), true, 2},
        TextCase{"UnitSeparator", Units({'a', 'b', 0x1F}), false}),
    [](const auto &info) { return std::string(info.param.name); });

// Surrogates at the edges of their ranges: high D800-DBFF, low DC00-DFFF.
TEST(Ucs2Text, SurrogatesPairOnlyWithinTheirRanges) {
  struct Case {
    std::initializer_list<uint16_t> units;
    std::string utf8;
  };
  const Case cases[] = {
      {{0xD7FF, 0xDC00}, "\xED\x9F\xBF\xEF\xBF\xBD"},  // no high surrogate before D800
      {{0xD800, 0xDBFF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // nor a low one before DC00
      {{0xD800, 0xE000}, "\xEF\xBF\xBD\xEE\x80\x80"},  // nor after DFFF
      {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
      {{0xDBFF, 0xDC00}, "\xF4\x8F\xB0\x80"},
      {{0xDFFF}, "\xEF\xBF\xBD"},
      {{0xD7FF}, "\xED\x9F\xBF"},
      {{0xE000}, "\xEE\x80\x80"},
  };
  for (const Case &c : cases) {
    const std::string bytes = Units(c.units);
    std::string out;
    eventlog::AppendUcs2(out, (const uint8_t *)bytes.data(), c.units.size());
    EXPECT_EQ(out, c.utf8) << testing::PrintToString(bytes);
  }
}

TEST(Ucs2Text, StopsAtItsNulAndSaysTheUnitsRead) {
  const std::string bytes = Units({'a', 'b', 0, 'c'});
  std::string out;
  EXPECT_EQ(eventlog::AppendUcs2(out, (const uint8_t *)bytes.data(), 4), 3u);
  EXPECT_EQ(out, "ab");
  out.clear();
  EXPECT_EQ(eventlog::AppendUcs2(out, (const uint8_t *)bytes.data(), 2), 2u);
  EXPECT_EQ(out, "ab");
  // A high surrogate that is the last unit read is alone.
  const std::string cut = Units({0xD83D, 0xDE00});
  out.clear();
  EXPECT_EQ(eventlog::AppendUcs2(out, (const uint8_t *)cut.data(), 1), 1u);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
  // The last code points of the pairs' range.
  const std::string last = Units({0xDBFF, 0xDFFF, 0xD800, 0xDC00});
  out.clear();
  eventlog::AppendUcs2(out, (const uint8_t *)last.data(), 4);
  EXPECT_EQ(out, "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80");
}

// --- GUIDs ---

// The memory form of a GUID's text, read here by hand.
std::vector<uint8_t> Memory(const char *text) {
  std::vector<uint8_t> bytes;
  for (const char *p = text; *p; p++) {
    if (*p == '-') continue;
    bytes.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
    p++;
  }
  return {bytes[3], bytes[2], bytes[1],  bytes[0],  bytes[5],  bytes[4],  bytes[7],  bytes[6],
          bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
}

// The GUIDs the decoders name: the UEFI variables' vendors, the signature
// types, the configuration tables, and the partition types of boot disks.
TEST(Guids, WellKnownGuidsHaveTheirNames) {
  struct Case {
    const char *text;
    const char *name;
  };
  const Case cases[] = {
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "EFI_GLOBAL_VARIABLE"},
      {"D719B2CB-3D3A-4596-A3BC-DAD00E67656F", "EFI_IMAGE_SECURITY_DATABASE_GUID"},
      {"605DAB50-E046-4300-ABB6-3DD810DD8B23", "SHIM_LOCK_GUID"},
      {"77FA9ABD-0359-4D32-BD60-28F4E78F784B", "Microsoft"},
      {"414E6BDD-E47B-47CC-B244-BB61020CF516", "EFI_HARDWARE_ERROR_VARIABLE"},
      {"C1C41626-504C-4092-ACA9-41F936934328", "EFI_CERT_SHA256_GUID"},
      {"3C5766E8-269C-4E34-AA14-ED776E85B3B6", "EFI_CERT_RSA2048_GUID"},
      {"E2B36190-879B-4A3D-AD8D-F2E7BBA32784", "EFI_CERT_RSA2048_SHA256_GUID"},
      {"826CA512-CF10-4AC9-B187-BE01496631BD", "EFI_CERT_SHA1_GUID"},
      {"67F8444F-8743-48F1-A328-1EAAB8736080", "EFI_CERT_RSA2048_SHA1_GUID"},
      {"A5C059A1-94E4-4AA7-87B5-AB155C2BF072", "EFI_CERT_X509_GUID"},
      {"0B6E5233-A65C-44C9-9407-D9AB83BFC8BD", "EFI_CERT_SHA224_GUID"},
      {"FF3E5307-9FD0-48C9-85F1-8AD56C701E01", "EFI_CERT_SHA384_GUID"},
      {"093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A", "EFI_CERT_SHA512_GUID"},
      {"3BD2A492-96C0-4079-B420-FCF98EF103ED", "EFI_CERT_X509_SHA256_GUID"},
      {"7076876E-80C2-4EE6-AAD2-28B349A6865B", "EFI_CERT_X509_SHA384_GUID"},
      {"446DBF63-2502-4CDA-BCFA-2465D2B0FE9D", "EFI_CERT_X509_SHA512_GUID"},
      {"4AAFD29D-68DF-49EE-8AA9-347D375665A7", "EFI_CERT_TYPE_PKCS7_GUID"},
      {"8868E871-E4F1-11D3-BC22-0080C73C8881", "EFI_ACPI_20_TABLE_GUID"},
      {"EB9D2D30-2D88-11D3-9A16-0090273FC14D", "ACPI_TABLE_GUID"},
      {"EB9D2D31-2D88-11D3-9A16-0090273FC14D", "SMBIOS_TABLE_GUID"},
      {"F2FD1544-9794-4A2C-992E-E5BBCF20E394", "SMBIOS3_TABLE_GUID"},
      {"EB9D2D2F-2D88-11D3-9A16-0090273FC14D", "MPS_TABLE_GUID"},
      {"7739F24C-93D7-11D4-9A3A-0090273FC14D", "EFI_HOB_LIST_GUID"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System Partition"},
      {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
      {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data partition"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
      {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata partition"},
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data partition"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem data"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
      {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
      {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
      {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux /home"},
      {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux /srv"},
      {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
      {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
      {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
      {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root"},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> guid = Memory(c.text);
    ASSERT_NE(eventlog::GuidName(guid.data()), nullptr) << c.text;
    EXPECT_STREQ(eventlog::GuidName(guid.data()), c.name) << c.text;
    char text[eventlog::kGuidTextSize];
    EXPECT_EQ(eventlog::GuidText(guid.data(), text), c.text);
    EXPECT_TRUE(eventlog::GuidIs(guid.data(), c.text));
  }
}

TEST(Guids, TextFormAndComparison) {
  const std::vector<uint8_t> guid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xF0};
  std::string out = "guid ";
  eventlog::AppendGuid(out, guid.data());
  EXPECT_EQ(out, "guid 04030201-0605-0807-090A-0B0C0D0E0FF0");
  EXPECT_TRUE(eventlog::GuidIs(guid.data(), "04030201-0605-0807-090a-0b0c0d0e0ff0"));
  EXPECT_EQ(eventlog::GuidName(guid.data()), nullptr);
  for (const char *other :
       {"04030201-0605-0807-090A-0B0C0D0E0FF1", "14030201-0605-0807-090A-0B0C0D0E0FF0",
        "04030201-0605-0807-090A-0B0C0D0E0FF", "04030201+0605-0807-090A-0B0C0D0E0FF0",
        "04030201-0605-0807-090A+0B0C0D0E0FF0", "04030201-0605-0807-090A-0B0C0D0E0FG0",
        "0403020106050807090A0B0C0D0E0FF0----"}) {
    EXPECT_FALSE(eventlog::GuidIs(guid.data(), other)) << other;
  }
}

}  // namespace
