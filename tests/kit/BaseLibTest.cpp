// Memory helpers and the configuration-table lookup of the kit.
#include <Guids.h>

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"
#include "kit/UefiLib.h"
#include "tests/support/SimTest.h"

namespace {

// Both offsets index the same 64-byte array, so offset plus length must stay within 64; "Apart"
// reaches furthest with 40 + 16 = 56.
struct CopyCase {
  const char *name;
  size_t destination, source, length;
};

class CopyMemTest : public ::testing::TestWithParam<CopyCase> {};

// Overlapping copies in either direction give what memmove gives.
TEST_P(CopyMemTest, MatchesMemmove) {
  const CopyCase &c = GetParam();
  uint8_t ours[64], expected[64];
  // The values 1 to 64 are all different, so a byte copied from the wrong place cannot match by
  // chance.
  std::iota(ours, ours + 64, 1);
  std::memcpy(expected, ours, 64);
  EXPECT_EQ(CopyMem(ours + c.destination, ours + c.source, c.length), ours + c.destination);
  std::memmove(expected + c.destination, expected + c.source, c.length);
  // Comparing all 64 bytes, not just the copied range, also catches writes before or behind the
  // destination.
  EXPECT_EQ(std::memcmp(ours, expected, 64), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyMemTest,
                         ::testing::Values(CopyCase{"Apart", 40, 0, 16},
                                           CopyCase{"OverlapForward", 4, 0, 32},
                                           CopyCase{"OverlapBackward", 0, 4, 32},
                                           CopyCase{"Same", 8, 8, 16}, CopyCase{"Empty", 3, 9, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// CompareMem's result: 0 for equal bytes, else the difference of the first
// pair that differs, so its sign says which buffer is greater.
struct CompareCase {
  const char *name;
  size_t length;
  size_t differs_at;  // where the right buffer gets another byte; length: nowhere
  uint8_t left, right;
  INTN expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of a raw byte dump.
void PrintTo(const CompareCase &c, std::ostream *out) { *out << c.name; }

class CompareMemTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareMemTest, GivesTheFirstDifference) {
  const CompareCase &c = GetParam();
  uint8_t left[32], right[32];
  std::iota(left, left + 32, 0x40);
  std::memcpy(right, left, sizeof(right));
  // A differs_at of 32 skips the change and leaves the buffers equal; it also keeps the index
  // inside the arrays.
  if (c.differs_at < sizeof(left)) {
    left[c.differs_at] = c.left;
    right[c.differs_at] = c.right;
  }
  EXPECT_EQ(CompareMem(left, right, c.length), c.expected);
}

// "BytesAsUnsigned" expects 0xFF - 0x00 = 255, where signed bytes would give -1.
// "DifferenceBeyondTheLength" changes index 31 but compares only indexes 0 to 30, so the result is
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, CompareMemTest,
                         ::testing::Values(CompareCase{"Equal", 32, 32, 0, 0, 0},
                                           CompareCase{"FirstByteGreater", 32, 0, 0x90, 0x10, 0x80},
                                           CompareCase{"FirstByteLess", 32, 0, 0x10, 0x90, -0x80},
                                           CompareCase{"LastByteGreater", 32, 31, 0x02, 0x01, 1},
                                           CompareCase{"LastByteLess", 32, 31, 0x00, 0xFF, -0xFF},
                                           CompareCase{"BytesAsUnsigned", 8, 3, 0xFF, 0x00, 0xFF},
                                           CompareCase{"DifferenceBeyondTheLength", 31, 31, 0x00,
                                                       0xFF, 0},
                                           CompareCase{"LengthZero", 0, 0, 0x01, 0x02, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BaseMemoryLibTest, ZeroMemClearsExactlyTheRange) {
  uint8_t bytes[16];
  std::memset(bytes, 0xAA, sizeof(bytes));
  ZeroMem(bytes + 4, 8);
  // ZeroMem started at 4 with length 8, so indexes 4 to 11 are 0 and both neighbours keep 0xAA.
  for (size_t i = 0; i < sizeof(bytes); i++) EXPECT_EQ(bytes[i], i >= 4 && i < 12 ? 0 : 0xAA) << i;
}

TEST(BaseMemoryLibTest, CompareGuidSeesEveryByteAndNeedsNoAlignment) {
  alignas(8) uint8_t storage[40];
  // The storage is 8-aligned, so offset 0 is aligned while 1 and 3 are not. The last GUID ends at
  // 3 + 16 = 19, well inside 40 bytes.
  for (size_t offset : {0u, 1u, 3u}) {
    EFI_GUID *a = reinterpret_cast<EFI_GUID *>(storage + offset);
    EFI_GUID b = gEfiHobListGuid;
    std::memcpy(a, &b, sizeof(b));
    EXPECT_TRUE(CompareGuid(a, &b));
    for (size_t byte = 0; byte < 16; byte++) {
      // Flipping one bit makes exactly this byte differ; the same XOR after the check restores it,
      // so differences never add up.
      reinterpret_cast<uint8_t *>(&b)[byte] ^= 0x01;
      EXPECT_FALSE(CompareGuid(a, &b)) << "byte " << byte;
      reinterpret_cast<uint8_t *>(&b)[byte] ^= 0x01;
    }
  }
}

class UefiLibTest : public test::SimTest {};

TEST_F(UefiLibTest, ConfigurationTableLookup) {
  int table = 0;
  m().SetConfigurationTable(gEfiGenericVariableGuid, &table);
  test::BindKit(m());
  // Starts as neither null nor the table's address, so the lookup has to write it to pass.
  void *found = &table + 1;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiGenericVariableGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
  // found still holds &table from the hit, so the null check below proves that a miss clears the
  // output.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiEndOfDxeEventGroupGuid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The GUID is present here, so the error can only come from the null output pointer.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiGenericVariableGuid, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
