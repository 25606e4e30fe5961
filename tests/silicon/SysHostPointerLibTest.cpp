// The SysHost address through the static pointer table HOB.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include "kit/HobLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;

class SysHostPointerLibTest : public test::SimTest {
 protected:
  RETURN_STATUS Construct() {
    test::BindKit(m());
    return SysHostPointerLibConstructor();
  }
};

TEST_F(SysHostPointerLibTest, TableFromTheHobGivesSlotSeven) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mStaticPointerTable, records.pointer_table);
  EXPECT_EQ(GetSysHostPointer(), (UINT64)(uintptr_t)records.SysHost());
  EXPECT_TRUE(test::Assertions(m()).empty());
}

TEST_F(SysHostPointerLibTest, SecondConstructorCallDoesNotSearchAgain) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  UINT64 *first = mStaticPointerTable;
  // With the HOB list gone, a search would find nothing.
  mHobList = nullptr;
  EXPECT_EQ(SysHostPointerLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(mStaticPointerTable, first);
  EXPECT_EQ(GetSysHostPointer(), (UINT64)(uintptr_t)records.SysHost());
}

TEST_F(SysHostPointerLibTest, FirstOfTwoTablesIsUsed) {
  std::vector<uint8_t> first(64, 0), second(64, 0);
  uint64_t a = 0x1111000, b = 0x2222000;
  std::memcpy(first.data() + 56, &a, 8);
  std::memcpy(second.data() + 56, &b, 8);
  m().Hobs()
      .AddGuidHob(sim::kStaticPointerTableHobGuid, first)
      .AddGuidHob(sim::kStaticPointerTableHobGuid, second);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetSysHostPointer(), a);
}

TEST_F(SysHostPointerLibTest, MissingHobAssertsAndGivesNull) {
  EXPECT_EQ(Construct(), EFI_NOT_FOUND);
  EXPECT_EQ(mStaticPointerTable, nullptr);
  EXPECT_EQ(GetSysHostPointer(), 0u);
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre("HobPtr != ((void *) 0)"));
}

TEST_F(SysHostPointerLibTest, SlotSevenIsReadAfreshAndOtherSlotsDoNotMatter) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  records.pointer_table[7] = 0xABC000;
  EXPECT_EQ(GetSysHostPointer(), 0xABC000u);
  for (int slot : {0, 1, 6, 8, 15}) records.pointer_table[slot] = 0xDEAD0000 + slot;
  EXPECT_EQ(GetSysHostPointer(), 0xABC000u);
  records.pointer_table[7] = 0;
  EXPECT_EQ(GetSysHostPointer(), 0u) << "a null slot is returned unchanged";
}

struct CorruptCase {
  const char *name;
  std::function<void(uint8_t *hob)> corrupt;
  const char *assertion;
};

class CorruptTableTest : public SysHostPointerLibTest,
                         public ::testing::WithParamInterface<CorruptCase> {};

// A corrupt table stops the boot: assertion, then the dead loop.
TEST_P(CorruptTableTest, StopsTheBoot) {
  sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  test::BindKit(m());
  uint8_t *data = m().Hobs().GuidHobData(sim::kStaticPointerTableHobGuid);
  mStaticPointerTable = reinterpret_cast<UINT64 *>(data);
  GetParam().corrupt(data - 24);
  sim::RunResult result = m().Run([] { ValidateStaticPointerTable(); });
  EXPECT_TRUE(result.halted);
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre(GetParam().assertion));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptTableTest,
    ::testing::Values(
        CorruptCase{"GuidChanged", [](uint8_t *hob) { hob[8] ^= 0x01; }, "DoesGuidMatch"},
        CorruptCase{"GuidLastByteChanged", [](uint8_t *hob) { hob[23] ^= 0x80; }, "DoesGuidMatch"},
        CorruptCase{"TableNull", [](uint8_t *) { mStaticPointerTable = nullptr; },
                    "mStaticPointerTable != ((void *) 0)"},
        CorruptCase{"HobStartNull",
                    [](uint8_t *) { mStaticPointerTable = reinterpret_cast<UINT64 *>(24); },
                    "StaticPointerTableHob != ((void *) 0)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SysHostPointerLibTest, CorruptGuidInTheHobListStopsTheConstructor) {
  std::vector<uint8_t> table(64, 0);
  m().Hobs().AddGuidHob(sim::kStaticPointerTableHobGuid, table);
  test::BindKit(m());
  // Corrupt the name after the lookup found it: only the validation sees it.
  sim::RunResult result = m().Run([this] {
    uint8_t *hob = m().Hobs().GuidHobData(sim::kStaticPointerTableHobGuid) - 24;
    mStaticPointerTable = reinterpret_cast<UINT64 *>(hob + 24);
    hob[9] ^= 0xFF;
    ValidateStaticPointerTable();
  });
  EXPECT_TRUE(result.halted);
}

}  // namespace
