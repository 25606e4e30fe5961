// Tests of the ASCII print library: each conversion through both front ends,
// status names, and the buffer-bound guarantees.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "kit/PrintLib.h"

namespace {

// Longer than every text expected in the conversion tables, so those tests see whole results. The
// huge-width cases still fill it and stop at 511 characters.
constexpr UINTN kBigBuffer = 512;

// Formats through the VA_LIST front end into a roomy buffer.
template <typename... Args>
std::string VaPrint(const char *Format, Args... Arguments) {
  CHAR8 Buffer[kBigBuffer];
  // The arguments travel through C varargs with the types the caller gave them. A caller must
  // therefore cast to the size the conversion reads, such as (INT64)-5 for %lld.
  UINTN Count = AsciiSPrint(Buffer, sizeof(Buffer), Format, Arguments...);
  // The count leaves out the NUL. Equality with strlen shows that the terminator sits right behind
  // the last counted character and that no NUL came earlier.
  EXPECT_EQ(Count, std::strlen(Buffer)) << "format: " << Format;
  return std::string(Buffer, Count);
}

// Formats through the BASE_LIST front end; one UINTN slot per argument.
std::string BsPrint(const char *Format, std::initializer_list<UINTN> Slots) {
  std::vector<UINTN> List(Slots);
  List.push_back(0);  // keeps data() valid for an empty list
  CHAR8 Buffer[kBigBuffer];
  UINTN Count = AsciiBSPrint(Buffer, sizeof(Buffer), Format, List.data());
  EXPECT_EQ(Count, std::strlen(Buffer)) << "format: " << Format;
  return std::string(Buffer, Count);
}

// A 32-bit argument in a BASE_LIST slot whose upper half holds garbage, to
// prove that only the low half is read.
UINTN Slot32(INT32 Value) { return 0xDEADBEEF00000000ull | (UINT32)Value; }

// A null pointer becomes slot value 0, which is how the null string cases reach the BASE_LIST
// front end.
UINTN SlotPtr(const void *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

// ---------------------------------------------------------------------------
// 32-bit integer and character conversions.

struct Int32Case {
  const char *Format;
  INT32 Value;
  const char *Expected;
};

// GoogleTest uses this stream operator to describe the parameter when a test fails; without it the
// struct would be shown as raw bytes. The same holds for the other case types below.
std::ostream &operator<<(std::ostream &Os, const Int32Case &Case) {
  return Os << '"' << Case.Format << "\" " << Case.Value;
}

// One table drives two tests, one for each front end, so a new row is checked through both and
// they cannot drift apart unnoticed.
class Int32Conversion : public testing::TestWithParam<Int32Case> {};

TEST_P(Int32Conversion, VaList) {
  EXPECT_EQ(VaPrint(GetParam().Format, GetParam().Value), GetParam().Expected);
}

// For 42 the slot is 0xDEADBEEF0000002A. Reading all 64 bits would put the garbage half into the
// output, so a correct result shows that only 0x2A was used.
TEST_P(Int32Conversion, BaseListReadsLowHalfOfSlot) {
  EXPECT_EQ(BsPrint(GetParam().Format, {Slot32(GetParam().Value)}), GetParam().Expected);
}

// Width is a minimum and never cuts: "%2d" of 12345 prints all five digits. The sign counts
// towards the width and comes before zero padding, so "%05d" of -42 gives "-0042". A '-' flag wins
// over '0' in either order, since zeros on the right would change the number.
constexpr Int32Case kInt32Cases[] = {
    {"%d", 0, "0"},
    {"%d", 42, "42"},
    {"%d", -42, "-42"},
    {"%d", INT32_MAX, "2147483647"},
    {"%d", INT32_MIN, "-2147483648"},
    {"%u", -1, "4294967295"},
    {"%u", (INT32)3000000000u, "3000000000"},
    {"%x", -1, "ffffffff"},
    {"%x", 0, "0"},
    {"%x", 0xABCDEF, "abcdef"},
    {"%X", 0xABCDEF, "ABCDEF"},
    {"x=%d;", 7, "x=7;"},
    {"%5d", 42, "   42"},
    {"%5d", -42, "  -42"},
    {"%2d", 12345, "12345"},
    {"%-5d|", 42, "42   |"},
    {"%05d", 42, "00042"},
    {"%05d", -42, "-0042"},
    {"%-05d|", 42, "42   |"},
    {"%0-5d|", 42, "42   |"},
    {"%08X", 0xBEEF, "0000BEEF"},
    {"%-8x|", 0xBEEF, "beef    |"},
    {"%12u", -1, "  4294967295"},
    {"%c", 'A', "A"},
    {"%3c", 'A', "  A"},
    {"%-3c|", 'A', "A  |"},
    {"%03c", 'A', "  A"},  // '0' pads numbers only
};

// No name generator is given, so the tests are numbered by row. Inserting a row in the middle
// renumbers those behind it, which matters to anyone filtering by test name.
INSTANTIATE_TEST_SUITE_P(Table, Int32Conversion, testing::ValuesIn(kInt32Cases));

// ---------------------------------------------------------------------------
// 64-bit integers ('l' and 'll').

struct Int64Case {
  const char *Format;
  // Holds the raw 64 bits for signed and unsigned rows alike; the conversion decides how they
  // read. (UINT64)-1 prints as "-1" under %ld, while the same bits are 18446744073709551615 under
  // %lu.
  UINT64 Value;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const Int64Case &Case) {
  return Os << '"' << Case.Format << "\" " << Case.Value;
}

class Int64Conversion : public testing::TestWithParam<Int64Case> {};

TEST_P(Int64Conversion, VaList) {
  EXPECT_EQ(VaPrint(GetParam().Format, GetParam().Value), GetParam().Expected);
}

// The value fills its slot, so here, unlike in the 32-bit test, no garbage half is added and all
// 64 bits must be read.
TEST_P(Int64Conversion, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {GetParam().Value}), GetParam().Expected);
}

// 0x100000000 is 2 to the power 32, whose low half is zero, so an 'l' that was ignored would print
// 0. In the last row the sign and 19 digits take 20 places, and width 22 puts two zeros between
// them.
constexpr Int64Case kInt64Cases[] = {
    {"%ld", (UINT64)-1, "-1"},
    {"%lld", (UINT64)INT64_MIN, "-9223372036854775808"},
    {"%lld", (UINT64)INT64_MAX, "9223372036854775807"},
    {"%ld", 0x100000000ull, "4294967296"},
    {"%lu", UINT64_MAX, "18446744073709551615"},
    {"%llu", 0x100000000ull, "4294967296"},
    {"%lx", 0x100000000ull, "100000000"},
    {"%llx", 0xDEADBEEFCAFEBABEull, "deadbeefcafebabe"},
    {"%lX", 0xDEADBEEFCAFEBABEull, "DEADBEEFCAFEBABE"},
    {"%016lx", 0x1234, "0000000000001234"},
    {"%-20lu|", 5, "5                   |"},
    {"%022lld", (UINT64)INT64_MIN, "-009223372036854775808"},
};

INSTANTIATE_TEST_SUITE_P(Table, Int64Conversion, testing::ValuesIn(kInt64Cases));

// ---------------------------------------------------------------------------
// Pointers: always 16 upper-case hex digits.

struct PointerCase {
  const char *Format;
  UINTN Value;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const PointerCase &Case) {
  return Os << '"' << Case.Format << "\" " << Case.Value;
}

class PointerConversion : public testing::TestWithParam<PointerCase> {};

TEST_P(PointerConversion, VaList) {
  // The cast makes the argument a real pointer, the type that %p expects from a variable argument
  // list.
  EXPECT_EQ(VaPrint(GetParam().Format, reinterpret_cast<void *>(GetParam().Value)),
            GetParam().Expected);
}

TEST_P(PointerConversion, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {GetParam().Value}), GetParam().Expected);
}

// The 16 digits are themselves a minimum, so "%8p" has no effect on the length. Wider fields pad
// around them: "%20p" adds four spaces, and "%020p" adds four more zeros. The 'l' in "%lp" changes
// nothing.
constexpr PointerCase kPointerCases[] = {
    {"%p", 0, "0000000000000000"},
    {"%p", 0x1234, "0000000000001234"},
    {"%p", 0xFFFFFFFF80001000ull, "FFFFFFFF80001000"},
    {"%8p", 0xab, "00000000000000AB"},
    {"%20p", 0x1234, "    0000000000001234"},
    {"%-20p|", 0x1234, "0000000000001234    |"},
    {"%020p", 0x1234, "00000000000000001234"},
    {"%lp", 0x1234, "0000000000001234"},
};

INSTANTIATE_TEST_SUITE_P(Table, PointerConversion, testing::ValuesIn(kPointerCases));

// ---------------------------------------------------------------------------
// ASCII strings.

struct StringCase {
  const char *Format;
  const char *Value;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const StringCase &Case) {
  return Os << '"' << Case.Format << "\" " << (Case.Value ? Case.Value : "(null)");
}

class StringConversion : public testing::TestWithParam<StringCase> {};

TEST_P(StringConversion, VaList) {
  EXPECT_EQ(VaPrint(GetParam().Format, GetParam().Value), GetParam().Expected);
}

TEST_P(StringConversion, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {SlotPtr(GetParam().Value)}), GetParam().Expected);
}

// The text for a null pointer is padded like any other string: "<null string>" has 13 characters,
// so width 15 puts two spaces before it. Strings longer than the width are printed whole.
constexpr StringCase kStringCases[] = {
    {"%a", "hello", "hello"},
    {"%a", "", ""},
    {"[%a]", "mid", "[mid]"},
    {"%a", nullptr, "<null string>"},
    {"%15a", nullptr, "  <null string>"},
    {"%8a", "abc", "     abc"},
    {"%-8a|", "abc", "abc     |"},
    {"%08a", "abc", "     abc"},  // '0' pads numbers only
    {"%2a", "abcdef", "abcdef"},
    {"%-2a|", "abcdef", "abcdef|"},
    {"%3a", "", "   "},
};

INSTANTIATE_TEST_SUITE_P(Table, StringConversion, testing::ValuesIn(kStringCases));

// ---------------------------------------------------------------------------
// %r: status by name, or the 64-bit value as %lX when it has none.

struct StatusCase {
  const char *Format;
  EFI_STATUS Value;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const StatusCase &Case) {
  return Os << '"' << Case.Format << "\" 0x" << std::hex << Case.Value;
}

class StatusConversion : public testing::TestWithParam<StatusCase> {};

// A status is a full 64-bit argument without any 'l' in the format, so it must be passed as
// EFI_STATUS and not as an int.
TEST_P(StatusConversion, VaList) {
  EXPECT_EQ(VaPrint(GetParam().Format, GetParam().Value), GetParam().Expected);
}

TEST_P(StatusConversion, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {GetParam().Value}), GetParam().Expected);
}

// Padding depends on which form is printed. A name is text, so "%012r" fills "Not Found" with
// three spaces in spite of the '0'; a code without a name is a number, so "%020r" puts four zeros
// before its 16 digits. The code has no prefix and no leading zeros of its own, as "8" and "E"
// show.
constexpr StatusCase kStatusCases[] = {
    {"%r", EFI_SUCCESS, "Success"},
    {"%r", EFI_LOAD_ERROR, "Load Error"},
    {"%r", EFI_NOT_FOUND, "Not Found"},
    {"%r", EFI_HTTP_ERROR, "HTTP Error"},
    {"%r", EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {"%r", EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
    {"%r", ENCODE_ERROR(0), "8000000000000000"},
    {"%r", ENCODE_ERROR(29), "800000000000001D"},
    {"%r", ENCODE_ERROR(30), "800000000000001E"},
    {"%r", ENCODE_ERROR(36), "8000000000000024"},
    {"%r", EFI_NOT_AVAILABLE_YET, "A000000000000002"},
    {"%r", ENCODE_WARNING(8), "8"},
    // The error bit and the upper half take part in the lookup.
    {"%r", 14, "E"},
    {"%r", EFI_NOT_FOUND | 0x100000000ull, "800000010000000E"},
    {"%12r", EFI_NOT_FOUND, "   Not Found"},
    {"%-12r|", EFI_NOT_FOUND, "Not Found   |"},
    {"%012r", EFI_NOT_FOUND, "   Not Found"},
    {"%020r", EFI_NOT_AVAILABLE_YET, "0000A000000000000002"},
    {"%lr", EFI_UNSUPPORTED, "Unsupported"},
    {"Status=%r.", EFI_DEVICE_ERROR, "Status=Device Error."},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusConversion, testing::ValuesIn(kStatusCases));

// Every name of the standard table, spelled exactly; codes without a name
// give null.
struct NameCase {
  EFI_STATUS Status;
  const char *Name;
};

// The comparison is exact, including the uneven capitals in names such as "Media changed" and
// "Access Denied", because callers may print or match these strings.
TEST(EfiStatusName, StandardTable) {
  const NameCase Cases[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
      {EFI_HTTP_ERROR, "HTTP Error"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "Warning File System"},
      {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
  };
  for (const NameCase &Case : Cases) {
    const CHAR8 *Name = EfiStatusName(Case.Status);
    // An assertion rather than an expectation: the first status without a name ends the test, and
    // its code is printed in hex.
    ASSERT_NE(Name, nullptr) << std::hex << Case.Status;
    EXPECT_STREQ(Name, Case.Name) << std::hex << Case.Status;
  }
}

TEST(EfiStatusName, UnnamedCodesGiveNull) {
  // These values probe the edges of the lookup: gaps between named errors, the codes just behind
  // the last named error and warning, and the error code 14 without its error bit. UINT64_MAX has
  // every bit set, so a lookup that used the low bits as an index unchecked would read far outside
  // its table.
  const EFI_STATUS Unnamed[] = {
      ENCODE_ERROR(0),
      ENCODE_ERROR(29),
      ENCODE_ERROR(30),
      ENCODE_ERROR(36),
      ENCODE_WARNING(8),
      14,
      EFI_NOT_AVAILABLE_YET,
      EFI_NOT_FOUND | 0x100000000ull,
      UINT64_MAX,
  };
  for (EFI_STATUS Status : Unnamed) {
    EXPECT_EQ(EfiStatusName(Status), nullptr) << std::hex << Status;
  }
}

// ---------------------------------------------------------------------------
// Formats that take no argument: literals, "%%", unknown conversions and a
// dangling '%'.

struct LiteralCase {
  const char *Format;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const LiteralCase &Case) {
  return Os << '"' << Case.Format << '"';
}

class NoArgumentFormat : public testing::TestWithParam<LiteralCase> {};

TEST_P(NoArgumentFormat, VaList) { EXPECT_EQ(VaPrint(GetParam().Format), GetParam().Expected); }

// The list is empty, so BsPrint hands over just its one extra zero slot. None of these formats may
// take a value from it.
TEST_P(NoArgumentFormat, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {}), GetParam().Expected);
}

// Flags, width and 'l' are consumed even when no conversion follows, so "a%-0" and "a%5l" print
// only the "a". In "%%d" the pair yields one percent sign and the 'd' is then plain text, which is
// why no argument is needed.
constexpr LiteralCase kLiteralCases[] = {
    {"", ""},       {"plain text", "plain text"},
    {"%%", "%"},    {"100%%", "100%"},
    {"%%d", "%d"},  {"%q", "q"},  // unknown: the character itself
    {"%5q|", "q|"},               // without padding
    {"a%", "a"},                  // dangling '%': nothing
    {"a%-0", "a"},  {"a%5l", "a"},
    {"%lll", "l"},  // 'll' then the unknown 'l'
};

INSTANTIATE_TEST_SUITE_P(Table, NoArgumentFormat, testing::ValuesIn(kLiteralCases));

// ---------------------------------------------------------------------------
// '*' width taken from an int argument before the value.

struct StarCase {
  const char *Format;
  // Passed before Value in both front ends, since the '*' stands before the conversion letter and
  // takes its argument first.
  INT32 Width;
  INT32 Value;
  const char *Expected;
};

std::ostream &operator<<(std::ostream &Os, const StarCase &Case) {
  return Os << '"' << Case.Format << "\" " << Case.Width << ' ' << Case.Value;
}

class StarWidth : public testing::TestWithParam<StarCase> {};

TEST_P(StarWidth, VaList) {
  EXPECT_EQ(VaPrint(GetParam().Format, GetParam().Width, GetParam().Value), GetParam().Expected);
}

// The width slot carries a garbage upper half as well. For -5 the low half is 0xFFFFFFFB, which
// must be read as a signed 32-bit number for the field to become left-justified.
TEST_P(StarWidth, BaseList) {
  EXPECT_EQ(BsPrint(GetParam().Format, {Slot32(GetParam().Width), Slot32(GetParam().Value)}),
            GetParam().Expected);
}

// A width of 0 adds no padding. The '-' and '0' flags work with '*' as they do with a written
// width, so "%0*d" with 5 and -42 gives "-0042".
constexpr StarCase kStarCases[] = {
    {"%*d", 5, 42, "   42"},    {"%*d", 0, 42, "42"},
    {"%*d|", -5, 42, "42   |"},  // negative: left-justified
    {"%-*d|", 5, 42, "42   |"}, {"%0*d", 5, -42, "-0042"},
    {"%*x", 6, 0xab, "    ab"},
};

INSTANTIATE_TEST_SUITE_P(Table, StarWidth, testing::ValuesIn(kStarCases));

// ---------------------------------------------------------------------------
// Mixed argument sizes: every argument must consume exactly its own slot.

TEST(MixedArguments, VaListAndBaseListAgree) {
  // Neighbouring conversions differ in size or kind, so an argument read with the wrong width
  // shifts or spoils what follows it.
  const char *Format = "%d|%lx|%a|%c|%r|%p|%u|%lld|%a";
  const char *Expected =
      "-7|123456789abc|str|Z|Not Found|00000000DEADBEEF|4294967295|-5|<null string>";
  const char *Text = "str";
  const void *Pointer = reinterpret_cast<const void *>(0xDEADBEEFull);
  // The casts fix each argument's size: a plain -5 would be passed as a 32-bit int where %lld
  // reads 64 bits. 'Z' is promoted to int by the varargs call.
  EXPECT_EQ(VaPrint(Format, -7, (UINT64)0x123456789ABCull, Text, 'Z', EFI_NOT_FOUND, Pointer,
                    UINT32_MAX, (INT64)-5, (const char *)nullptr),
            Expected);
  // These slots hold the same values as the call above. Slot32(-1) has the low half 0xFFFFFFFF,
  // which %u prints as 4294967295, and the final 0 is the null string pointer.
  EXPECT_EQ(BsPrint(Format, {Slot32(-7), 0x123456789ABCull, SlotPtr(Text), Slot32('Z'),
                             EFI_NOT_FOUND, SlotPtr(Pointer), Slot32(-1), (UINT64)-5, 0}),
            Expected);
}

// The trailing 3 comes out right only if %ld takes a whole 64-bit argument and each %d takes just
// one argument of its own.
TEST(MixedArguments, SixtyFourBitBetweenThirtyTwoBit) {
  EXPECT_EQ(VaPrint("%d %ld %d", 1, (INT64)-2, 3), "1 -2 3");
  EXPECT_EQ(BsPrint("%d %ld %d", {Slot32(1), (UINT64)-2, Slot32(3)}), "1 -2 3");
}

TEST(MixedArguments, ManyArgumentsBeyondRegisters) {
  // More arguments than fit in registers, so some come from the stack.
  EXPECT_EQ(VaPrint("%d%d%d%d%d%d%d%d%ld%a", 1, 2, 3, 4, 5, 6, 7, 8, (INT64)9, "!"), "123456789!");
}

// ---------------------------------------------------------------------------
// Buffer bounds.

constexpr UINT8 kGuard = 0xA5;
// The guard belongs to the same allocation as the buffer, so an overrun of up to 32 bytes stays in
// owned memory and is reported by the check. The value 0xA5 lies outside ASCII, so no formatted
// character or NUL can look like an untouched guard byte.
constexpr UINTN kGuardBytes = 32;

// Runs Call on a buffer of Size bytes followed by guard bytes; checks the
// NUL, the returned count against Full and that no guard byte changed.
void ExpectBounded(UINTN (*Call)(CHAR8 *, UINTN), UINTN Size, const std::string &Full) {
  // Filling the usable part with the guard value too means that a missing terminator shows up as
  // 0xA5 instead of a lucky zero.
  std::vector<CHAR8> Memory(Size + kGuardBytes, (CHAR8)kGuard);
  UINTN Count = Call(Memory.data(), Size);
  // One byte is kept for the NUL: 12 characters into 8 bytes leave 7, and size 1 leaves 0, just
  // the terminator. Size must be at least 1, because Size - 1 would wrap around for 0.
  UINTN Fits = Full.size() < Size - 1 ? Full.size() : Size - 1;
  EXPECT_EQ(Count, Fits);
  // This must stop the function on failure, since Count is used as an index and as a length right
  // below.
  ASSERT_LT(Count, Size);
  EXPECT_EQ(Memory[Count], '\0');
  EXPECT_EQ(std::string(Memory.data(), Count), Full.substr(0, Fits));
  for (UINTN Index = Size; Index < Memory.size(); ++Index) {
    ASSERT_EQ((UINT8)Memory[Index], kGuard)
        << "byte " << Index << " past a " << Size << "-byte buffer was written";
  }
}

struct OverflowCase {
  const char *Name;
  // Lambdas without captures convert to this plain function pointer, so a case can only use
  // literals and objects at namespace scope.
  UINTN (*Call)(CHAR8 *, UINTN);
};

std::ostream &operator<<(std::ostream &Os, const OverflowCase &Case) { return Os << Case.Name; }

// The slots are built once and shared by every run of the BaseList case. They stay valid because
// the string literal behind SlotPtr lives as long as the program.
const UINTN kMixedSlots[] = {Slot32(-7), 0x123456789ABCull, SlotPtr("str"), EFI_NOT_FOUND};

// Each row must produce at least 8 characters, since the test uses buffers of up to 8 bytes, which
// hold only 7. The rows reach the end of the buffer by different routes: literal text, strings,
// padding on either side, digits and status names.
const OverflowCase kOverflowCases[] = {
    {"Literal", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "abcdefghijkl"); }},
    {"String", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%a", "abcdefghij"); }},
    {"NullString", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%a", (char *)nullptr); }},
    {"RightWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%12d", 7); }},
    {"LeftWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%-12d", 7); }},
    {"ZeroPadNegative", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%012d", -7); }},
    {"Int64", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%lld", (INT64)INT64_MIN); }},
    {"Pointer", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%p", (void *)0x1234); }},
    {"StatusName", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%r", EFI_OUT_OF_RESOURCES); }},
    {"StatusCode",
     [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%r", EFI_NOT_AVAILABLE_YET); }},
    {"Percents", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%%%%%%%%%%%%%%%%%%%%"); }},
    {"StarWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%*u", 30, 5u); }},
    {"HugeWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%999999x", 1u); }},
    {"BaseList",
     [](CHAR8 *B, UINTN N) {
       // The list parameter is not const, so the cast is needed to pass the shared constant array.
       return AsciiBSPrint(B, N, "%d %lx %a %r", const_cast<UINTN *>(kMixedSlots));
     }},
};

// The parameter pairs a case with a buffer size, so every row runs at each size and a failure
// names both.
class SmallBuffer : public testing::TestWithParam<std::tuple<OverflowCase, UINTN>> {};

TEST_P(SmallBuffer, CutsWithNulAndWritesNothingPastSize) {
  const OverflowCase &Case = std::get<0>(GetParam());
  UINTN Size = std::get<1>(GetParam());
  CHAR8 Roomy[kBigBuffer];
  // The roomy run supplies the reference text, and the small run must give a prefix of it. This
  // test therefore checks only the cutting; whether the text itself is right is left to the
  // conversion tables.
  UINTN FullCount = Case.Call(Roomy, sizeof(Roomy));
  ASSERT_GE(FullCount, 8u) << "the case must overflow the small buffers";
  ExpectBounded(Case.Call, Size, std::string(Roomy, FullCount));
}

INSTANTIATE_TEST_SUITE_P(Sizes1To8, SmallBuffer,
                         testing::Combine(testing::ValuesIn(kOverflowCases),
                                          testing::Range<UINTN>(1, 9)),
                         [](const testing::TestParamInfo<SmallBuffer::ParamType> &Info) {
                           // Test names may hold only letters, digits and underscores, so Name
                           // must keep to these; a result looks like "Literal_Size1".
                           return std::string(std::get<0>(Info.param).Name) + "_Size" +
                                  std::to_string(std::get<1>(Info.param));
                         });

// A 256-byte buffer holds 255 characters, whatever produces them.
struct CutCase {
  const char *Name;
  UINTN (*Call)(CHAR8 *, UINTN);
  const char *Head;  // expected text, then Fill up to 255 characters
  char Fill;
};

std::ostream &operator<<(std::ostream &Os, const CutCase &Case) { return Os << Case.Name; }

// At 300 characters it is longer than the 255 that fit, both as an argument and as the format
// itself. It sits at namespace scope because the lambdas below cannot capture it.
const std::string kLongText(300, 'x');

// Head shows what comes before the cut. Right-justified padding fills all 255 places before the
// value is reached, left-justified output starts with the value, and zero padding starts with the
// sign. The width in "OverlongWidthText" is 2 to the power 64 plus 1, which would wrap to 1 and
// print a bare "t". "StarMin" uses INT_MIN, whose positive counterpart does not fit in an int, yet
// it must still act as a very wide left-justified field.
const CutCase kCutCases[] = {
    {"LongString", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%a", kLongText.c_str()); }, "",
     'x'},
    {"LongFormat", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, kLongText.c_str()); }, "", 'x'},
    {"RightWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%999999d", 42); }, "", ' '},
    {"LeftWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%-999999d", 42); }, "42", ' '},
    {"ZeroWidth", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%0999999d", -42); }, "-", '0'},
    // More digits than any integer holds: the width saturates, not wraps.
    {"OverlongWidth",
     [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%99999999999999999999999999d", 42); }, "",
     ' '},
    {"OverlongWidthText",
     [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%18446744073709551617a", "t"); }, "", ' '},
    {"StarMax", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%*a", INT_MAX, "t"); }, "", ' '},
    {"StarMin", [](CHAR8 *B, UINTN N) { return AsciiSPrint(B, N, "%*a", INT_MIN, "t"); }, "t", ' '},
    {"BaseListWidth",
     [](CHAR8 *B, UINTN N) {
       // The first slot is the width for '*', the second the value. The '-' flag puts the 3 first,
       // and the 1000-wide field then runs past the buffer.
       UINTN Slots[] = {Slot32(1000), Slot32(3)};
       return AsciiBSPrint(B, N, "%-*u", Slots);
     },
     "3", ' '},
};

class CutAt255 : public testing::TestWithParam<CutCase> {};

TEST_P(CutAt255, ReturnsCountOfWrittenCharacters) {
  std::string Expected = std::string(GetParam().Head);
  // For the head "42" this adds 253 spaces. A head longer than 255 characters would make the
  // subtraction wrap.
  Expected.append(255 - Expected.size(), GetParam().Fill);
  // Expected is already cut to 255 characters, which equals Size - 1, so ExpectBounded compares it
  // whole and also checks the guard behind byte 256.
  ExpectBounded(GetParam().Call, 256, Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CutAt255, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase> &Info) {
                           return std::string(Info.param.Name);
                         });

// Exactly filling the buffer is not a cut.
TEST(Bounds, TextOfExactlySizeMinusOneFits) {
  // Five characters and the NUL use all six bytes, so a bound that is one too strict would lose
  // the 'e'.
  CHAR8 Buffer[6];
  EXPECT_EQ(AsciiSPrint(Buffer, sizeof(Buffer), "%a", "abcde"), 5u);
  EXPECT_STREQ(Buffer, "abcde");
}

// Unusable arguments: nothing is written and 0 is returned.
TEST(Bounds, UnusableArgumentsWriteNothing) {
  // A valid list, so that in each row below exactly one argument is unusable and nothing else can
  // explain the result.
  UINTN Slots[] = {0};
  struct Degenerate {
    CHAR8 *Buffer;
    UINTN Size;
    const char *Format;
  };
  CHAR8 Buffer[8];
  const Degenerate Cases[] = {
      {Buffer, 0, "abc"},
      {nullptr, sizeof(Buffer), "abc"},
      {Buffer, sizeof(Buffer), nullptr},
  };
  for (const Degenerate &Case : Cases) {
    // Refilled for every row, so a byte written in one round is not carried over into the next.
    std::memset(Buffer, kGuard, sizeof(Buffer));
    EXPECT_EQ(AsciiSPrint(Case.Buffer, Case.Size, Case.Format), 0u);
    EXPECT_EQ(AsciiBSPrint(Case.Buffer, Case.Size, Case.Format, Slots), 0u);
    // Even the terminator must be missing: after a return of 0 for a null format the buffer keeps
    // its old bytes, so a caller cannot take it for an empty string.
    for (CHAR8 Byte : Buffer) {
      ASSERT_EQ((UINT8)Byte, kGuard);
    }
  }
}

}  // namespace
