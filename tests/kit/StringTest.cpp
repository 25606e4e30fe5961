// Tests of the ASCII string helpers.
#include <gtest/gtest.h>

#include <string>

#include "kit/BaseLib.h"

namespace {

struct LengthCase {
  const char *Text;
  UINTN Length;
};

class AsciiLength : public testing::TestWithParam<LengthCase> {};

TEST_P(AsciiLength, LenCountsUpToNulAndSizeAddsIt) {
  EXPECT_EQ(AsciiStrLen(GetParam().Text), GetParam().Length);
  EXPECT_EQ(AsciiStrSize(GetParam().Text), GetParam().Length + 1);
}

const std::string kLong(5000, 'a');

const LengthCase kLengthCases[] = {
    {"", 0},
    {"a", 1},
    {"hello", 5},
    {"ab\0cd", 2},    // stops at the first NUL
    {"\x80\xff", 2},  // high bytes are characters, not terminators
    {kLong.c_str(), 5000},
};

INSTANTIATE_TEST_SUITE_P(Table, AsciiLength, testing::ValuesIn(kLengthCases));

TEST(AsciiString, NullGivesZero) {
  EXPECT_EQ(AsciiStrLen(nullptr), 0u);
  EXPECT_EQ(AsciiStrSize(nullptr), 0u);
}

}  // namespace
