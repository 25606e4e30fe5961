// The DDR channel count from the system info record, capped at 8.
#include <gmock/gmock.h>

#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "sim/SystemInfo.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Publishes a system info record with a chosen channel count and checks what GetDdrMaxCh returns
// and asserts. The record is added before the constructor runs, because the constructor looks it
// up and keeps its address in mSystemInfo. The getters then work from that address, also after the
// record has changed or when none was found.
class SystemInfoLibTest : public test::SimTest {};

struct ChannelCase {
  uint8_t published;
  uint8_t returned;
  const char *assertion;  // or null
};

class DdrMaxChTest : public SystemInfoLibTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(DdrMaxChTest, ReturnsThePublishedCountCappedAtEight) {
  sim::AddSystemInfo(m(), GetParam().published);
  test::BindKit(m());
  ASSERT_EQ(SystemInfoLibConstructor(m().ImageHandle(), m().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(GetDdrMaxCh(), GetParam().returned);
  // Null means that no assertion at all is accepted; otherwise exactly one with this text.
  if (GetParam().assertion) {
    EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre(GetParam().assertion));
  } else {
    EXPECT_THAT(test::AssertionExpressions(m()), IsEmpty());
  }
}

// 8 is the last count accepted silently. 9 and 255, the largest a byte can hold, both come back as
// 8 with an assertion. 0 is asserted too, but returned as it is.
INSTANTIATE_TEST_SUITE_P(Counts, DdrMaxChTest,
                         ::testing::Values(ChannelCase{1, 1, nullptr}, ChannelCase{4, 4, nullptr},
                                           ChannelCase{8, 8, nullptr},
                                           ChannelCase{9, 8, "((BOOLEAN)(0==1))"},
                                           ChannelCase{255, 8, "((BOOLEAN)(0==1))"},
                                           ChannelCase{0, 0, "CpuCsrAccessVar->DdrMaxCh > 0"}));

TEST_F(SystemInfoLibTest, RecordIsReadAfreshOnEveryCall) {
  sim::SystemInfoRecord &record = sim::AddSystemInfo(m(), 6);
  test::BindKit(m());
  ASSERT_EQ(SystemInfoLibConstructor(m().ImageHandle(), m().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(mSystemInfo, record.bytes.data());
  EXPECT_EQ(GetCpuCsrAccessVar(), record.bytes.data() + 18);
  EXPECT_EQ(GetDdrMaxCh(), 6);
  // This writes into the published record itself, so a count remembered from the constructor or
  // the first call would still be 6.
  record.DdrMaxCh() = 3;
  EXPECT_EQ(GetDdrMaxCh(), 3);
}

TEST_F(SystemInfoLibTest, MissingProtocolFailsTheConstructorAndCountsNoChannel) {
  test::BindKit(m());
  EXPECT_EQ(SystemInfoLibConstructor(m().ImageHandle(), m().SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(mSystemInfo, nullptr);
  // Read before GetDdrMaxCh is called, so the list holds the constructor's assertion alone.
  EXPECT_THAT(test::AssertionExpressions(m()),
              ElementsAre("!(((INTN)(RETURN_STATUS)(Status)) < 0)"));
  EXPECT_EQ(GetDdrMaxCh(), 0) << "no record: nothing is measured, nothing read through null";
}

}  // namespace
