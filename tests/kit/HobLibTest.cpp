// The kit's HOB walk over lists laid by the simulator, well formed and not.
#include <Guids.h>
#include <Pi/Hob.h>

#include <cstring>

#include "kit/HobLib.h"
#include "sim/HobList.h"
#include "tests/support/SimTest.h"

namespace {

constexpr EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// A raw GUID HOB whose length field says `length`, whatever its real size.
std::vector<uint8_t> RawGuidHob(const EFI_GUID &name, uint16_t length, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  uint16_t type = EFI_HOB_TYPE_GUID_EXTENSION;
  std::memcpy(bytes.data(), &type, 2);
  std::memcpy(bytes.data() + 2, &length, 2);
  if (size >= 24) std::memcpy(bytes.data() + 8, &name, 16);
  return bytes;
}

class HobLibTest : public test::SimTest {};

TEST_F(HobLibTest, FirstOfTwoHobsWithTheSameNameIsFound) {
  m().Hobs()
      .AddGuidHob(kOther, Bytes({9}))
      .AddGuidHob(kWanted, Bytes({1, 2}))
      .AddGuidHob(kWanted, Bytes({3}));
  test::BindKit(m());
  auto *hob = static_cast<uint8_t *>(GetFirstGuidHob(&kWanted));
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob + sizeof(EFI_HOB_GUID_TYPE), m().Hobs().GuidHobData(kWanted, 0));
  EXPECT_EQ(hob[24], 1);
  // GetNextGuidHob from past the first one finds the second.
  auto *next = static_cast<uint8_t *>(GetNextGuidHob(&kWanted, hob + GET_HOB_LENGTH(hob)));
  EXPECT_EQ(next + sizeof(EFI_HOB_GUID_TYPE), m().Hobs().GuidHobData(kWanted, 1));
}

TEST_F(HobLibTest, WalkStopsAtTheEndHob) {
  m().Hobs().AddGuidHob(kOther, Bytes({1}));
  test::BindKit(m());
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
  // The end HOB itself is found by type, and nothing lies behind it.
  auto *end = static_cast<uint8_t *>(GetNextHob(EFI_HOB_TYPE_END_OF_HOB_LIST, GetHobList()));
  EXPECT_EQ(end, nullptr) << "the end HOB terminates the walk, it is never returned";
}

// A length that is not a multiple of 8 leaves every later HOB misaligned;
// the walk still follows the lengths and finds them.
TEST_F(HobLibTest, HobsBehindAnOddLengthAreFound) {
  m().Hobs()
      .AddRaw(test::OddLengthHob())
      .AddGuidHob(kOther, Bytes({9}))
      .AddGuidHob(kWanted, Bytes({1, 2}));
  test::BindKit(m());
  auto *hob = static_cast<uint8_t *>(GetFirstGuidHob(&kWanted));
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ((uintptr_t)hob % 8, 5u);
  EXPECT_EQ(hob + sizeof(EFI_HOB_GUID_TYPE), m().Hobs().GuidHobData(kWanted, 0));
}

TEST_F(HobLibTest, HandOffTableIsTheFirstHob) {
  test::BindKit(m());
  ASSERT_EQ(GetHobList(), m().Hobs().Start());
  EXPECT_EQ(GET_HOB_TYPE(GetHobList()), EFI_HOB_TYPE_HANDOFF);
}

struct MalformedCase {
  const char *name;
  uint16_t length;  // length field of the bad HOB
  size_t size;      // bytes actually laid
};

class MalformedHobTest : public test::SimTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

// A HOB shorter than its header (zero included) must end the walk, not
// loop on itself or step backwards; a GUID HOB too short for its name is
// never taken for a match.
TEST_P(MalformedHobTest, EndsTheWalkWithoutFindingTheHobBehind) {
  const MalformedCase &c = GetParam();
  m().Hobs().AddRaw(RawGuidHob(kWanted, c.length, c.size)).AddGuidHob(kOther, Bytes({1}));
  test::BindKit(m());
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kOther), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MalformedHobTest,
                         ::testing::Values(MalformedCase{"ZeroLength", 0, 24},
                                           MalformedCase{"FourBytes", 4, 24},
                                           MalformedCase{"SevenBytes", 7, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HobLibTest, GuidHobTooShortForItsNameIsSkipped) {
  // Length 16: a header and half a name. The walk steps over it.
  m().Hobs().AddRaw(RawGuidHob(kWanted, 16, 16)).AddGuidHob(kWanted, Bytes({7}));
  test::BindKit(m());
  auto *hob = static_cast<uint8_t *>(GetFirstGuidHob(&kWanted));
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob + 24, m().Hobs().GuidHobData(kWanted, 0));
}

TEST_F(HobLibTest, NoHobListLeavesTheConstructorSucceedingAndFindsNothing) {
  m().Hobs().AddGuidHob(kWanted, Bytes({1})).SetListed(false);
  m().Hobs().Publish();
  EXPECT_EQ(DxeHobLibConstructor(m().ImageHandle(), m().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
}

TEST_F(HobLibTest, ListWithoutEndHobStopsAtTheZeroBytesBehindIt) {
  m().Hobs().AddGuidHob(kOther, Bytes({1})).OmitEndHob();
  test::BindKit(m());
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
}

}  // namespace
