// PCR values in the form tpm2_pcrread prints: read back, written, and
// refused with the line for anything else.
#include <gmock/gmock.h>

#include <string>

#include "eventlog/PcrValues.h"

namespace {

using eventlog::Bytes;
using ::testing::HasSubstr;

// The text has both index forms, "0 :" padded with a space and "10:" without, and a value in
// capitals; AB must read as 0xAB.
TEST(PcrValues, ReadsWhatTpm2PcrreadPrints) {
  const std::string sha1 = std::string(40, '0');
  eventlog::PcrValues values = eventlog::ParsePcrValues(
      "  sha1:\n"
      "    0 : 0x" +
      sha1 +
      "\n"
      "    10: 0x00000000000000000000000000000000000000AB\n"
      "  sha256:\n"
      "    2 : 0x4e7bf7c81d2302a144b1367726fd284f0f0747a9a649c23e84051e368287509b\n");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[eventlog::kAlgSha1].size(), 2u);
  EXPECT_EQ(values[eventlog::kAlgSha1][10].back(), 0xAB);
  EXPECT_EQ(eventlog::HexBytes(values[eventlog::kAlgSha256][2]),
            "4e7bf7c81d2302a144b1367726fd284f0f0747a9a649c23e84051e368287509b");
}

TEST(PcrValues, WrittenValuesReadBackTheSame) {
  std::map<uint16_t, eventlog::PcrBank> banks;
  for (uint16_t alg : {eventlog::kAlgSha256, eventlog::kAlgSha384}) {
    for (unsigned i = 0; i < eventlog::kPcrCount; i++) {
      // Hashing the index gives every PCR its own value, already of the bank's length, so swapped
      // or shifted entries show up.
      banks[alg][i] = eventlog::Hash(alg, &i, sizeof(i));
    }
  }
  const std::string text = eventlog::FormatPcrValues(banks);
  // A two-digit index fills its column, leaving no space before the colon, as in the printed form
  // read above.
  EXPECT_THAT(text, HasSubstr("\n    10: 0x"));
  eventlog::PcrValues values = eventlog::ParsePcrValues(text);
  for (const auto &[alg, bank] : banks) {
    for (unsigned i = 0; i < eventlog::kPcrCount; i++) EXPECT_EQ(values[alg][i], bank[i]);
  }
}

struct BadCase {
  const char *name;
  const char *text;
  // Looked for as a substring, so a case may give just the start of a long message, as
  // NotHexadecimal does.
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.name; }

class BadPcrValues : public ::testing::TestWithParam<BadCase> {};

// Reaching FAIL means the text was accepted. An exception of another type is not caught here and
// fails the test as well.
TEST_P(BadPcrValues, AreRefusedNamingTheLine) {
  try {
    eventlog::ParsePcrValues(GetParam().text);
    FAIL() << "accepted";
  } catch (const eventlog::PcrValuesError &error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPcrValues,
    ::testing::Values(
        BadCase{"UnknownBank", "md5:\n", "line 1: unknown bank \"md5\""},
        BadCase{"ValueBeforeBank", "2 : 0x00\n", "line 1: a PCR value before any bank name"},
        BadCase{"NoSuchPcr",
                "sha1:\n  24: 0x"
                "0000000000000000000000000000000000000000\n",
                "line 2: PCR 24 does not exist"},
        BadCase{"NotAnIndex", "sha1:\n  x : 0x00\n", "line 2: \"x\" is not a PCR index"},
        BadCase{"WrongSize", "sha256:\n  0 : 0x0000\n",
                "line 2: PCR 0: 4 hexadecimal digits; a sha256 value has 64"},
        BadCase{"NotHexadecimal",
                "sha1:\n  0 : 0x"
                "zz00000000000000000000000000000000000000\n",
                "line 2: PCR 0: \"zz00"},
        BadCase{"GivenTwice",
                "sha1:\n  0 : 0x"
                "0000000000000000000000000000000000000000\n  0 : 0x"
                "0000000000000000000000000000000000000000\n",
                "line 3: PCR 0 of sha1 given twice"},
        BadCase{"NeitherForm", "sha1:\n  hello\n", "line 2: neither a bank name nor a PCR value"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
