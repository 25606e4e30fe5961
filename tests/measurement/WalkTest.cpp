// The measurement walk on described machines, observed at the TPM.
#include <gmock/gmock.h>

#include <cstring>
#include <tuple>

#include "kit/ServicesTables.h"
#include "measurement/MeasurementDriver.h"
#include "measurement/PmemInventory.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "eventlog/EventLog.h"
#include "sim/ExpectedEvents.h"
#include "sim/MemoryRecords.h"
#include "sim/SystemInfo.h"
#include "sim/Tpm.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Slot = std::tuple<int, int, int>;

constexpr uint32_t kSpdmFirmwareBlob = 0x800000E1;

class WalkTest : public test::SimTest {
 protected:
  void Prepare(const sim::MemoryDescription &description, uint8_t ddr_max_ch = 8, bool tcg2 = true,
               bool tcg12 = true) {
    records_ = &sim::AddMemoryRecords(m(), description);
    sim::AddSystemInfo(m(), ddr_max_ch);
    if (tcg2) tpm2_.Install(m());
    if (tcg12) tpm12_.Install(m());
    test::BindKit(m());
    ASSERT_EQ(SysHostPointerLibConstructor(), EFI_SUCCESS);
    ASSERT_EQ(SystemInfoLibConstructor(m().ImageHandle(), m().SystemTable()), EFI_SUCCESS);
    mSystemMemoryMapCopy = records_->MemoryMap();
  }
  void Walk() {
    EXPECT_FALSE(m().Run([] { MeasurePmemFirmware(); }).halted);
  }

  // Slots of the events the TCG2 log holds, in log order.
  std::vector<Slot> Measured() {
    std::vector<Slot> slots;
    for (const auto &event : tpm2_.DecodedLog().events) {
      slots.emplace_back(event.data.at(224), event.data.at(226), event.data.at(227));
    }
    return slots;
  }
  // Events offered to the TCG2 protocol, refused ones included.
  size_t Offered() { return m().Trace().CountCalls("Tcg2.HashLogExtendEvent"); }

  sim::Tcg2Tpm tpm2_;
  sim::Tcg12Tpm tpm12_;
  sim::MemoryRecords *records_ = nullptr;
};

TEST_F(WalkTest, OneModuleAtSocket1Channel3Dimm1) {
  Prepare(sim::MemoryDescription::SingleDimm(1, 3, 1));
  Walk();
  auto log = tpm2_.DecodedLog();
  ASSERT_TRUE(log.ok()) << log.Error();
  ASSERT_EQ(log.events.size(), 1u);
  const eventlog::Event2 &event = log.events[0];
  EXPECT_EQ(event.pcr, 2u);
  EXPECT_EQ(event.type, kSpdmFirmwareBlob);
  EXPECT_EQ(event.data,
            sim::ExpectedEventRecord(records_->MemoryMap(), records_->SysHost(), 1, 3, 1));
  // The hashed bytes are the SysHost bytes 20580 to 20675, and the record
  // carries them at 128 to 223.
  sim::Bytes measured(records_->SysHost() + 20580, records_->SysHost() + 20676);
  ASSERT_EQ(tpm2_.Calls().size(), 1u);
  EXPECT_EQ(tpm2_.Calls()[0].hashed, measured);
  EXPECT_EQ(sim::Bytes(event.data.begin() + 128, event.data.begin() + 224), measured);
  for (const auto &digest : event.digests) {
    EXPECT_EQ(digest.digest, eventlog::Hash(digest.alg, measured.data(), measured.size()));
  }
  EXPECT_TRUE(tpm12_.Calls().empty());
}

TEST_F(WalkTest, EveryModuleOfAFullMachineInSocketMajorOrder) {
  Prepare(sim::MemoryDescription::Full(4, 8));
  Walk();
  std::vector<Slot> expected;
  for (int s = 0; s < 4; s++)
    for (int c = 0; c < 8; c++)
      for (int d = 0; d < 2; d++) expected.emplace_back(s, c, d);
  EXPECT_EQ(Measured(), expected);
  auto log = tpm2_.DecodedLog();
  for (size_t i = 0; i < log.events.size(); i++) {
    auto [s, c, d] = expected[i];
    EXPECT_EQ(log.events[i].data,
              sim::ExpectedEventRecord(records_->MemoryMap(), records_->SysHost(), s, c, d));
  }
}

TEST_F(WalkTest, LogReplaysToPcr2InEveryBank) {
  Prepare(sim::MemoryDescription::Full(2, 3));
  Walk();
  auto replayed = eventlog::Replay(tpm2_.DecodedLog());
  ASSERT_EQ(replayed.size(), 2u);
  for (uint16_t bank : tpm2_.Banks()) {
    EXPECT_EQ(replayed.at(bank)[2], tpm2_.Pcr(bank, 2));
    EXPECT_NE(tpm2_.Pcr(bank, 2), sim::Bytes(tpm2_.Pcr(bank, 2).size(), 0));
  }
}

struct EnableCase {
  const char *name;
  uint8_t byte19, byte20;
  bool measured;
};

class EnableBytesTest : public WalkTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableBytesTest, BothEnableBytesMustBeSet) {
  sim::MemoryDescription description = sim::MemoryDescription::SingleDimm(0, 2, 0);
  description.Dimm(0, 2, 0).present_a = GetParam().byte19;
  description.Dimm(0, 2, 0).present_b = GetParam().byte20;
  Prepare(description);
  Walk();
  EXPECT_EQ(Measured().size(), GetParam().measured ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pairs, EnableBytesTest,
                         ::testing::Values(EnableCase{"Both", 1, 1, true},
                                           EnableCase{"AnyNonZero", 0x80, 0xFF, true},
                                           EnableCase{"Only19", 1, 0, false},
                                           EnableCase{"Only20", 0, 1, false},
                                           EnableCase{"Neither", 0, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WalkTest, DisabledChannelAndAbsentSocketAreSkipped) {
  sim::MemoryDescription description = sim::MemoryDescription::Full(3, 2);
  description.sockets[0]->channels[1].enabled = 0;
  description.sockets[1]->present = 0;
  Prepare(description);
  Walk();
  EXPECT_THAT(Measured(), ElementsAre(Slot{0, 0, 0}, Slot{0, 0, 1}, Slot{2, 0, 0}, Slot{2, 0, 1},
                                      Slot{2, 1, 0}, Slot{2, 1, 1}));
}

struct ChannelCountCase {
  uint8_t ddr_max_ch;
  size_t measured;  // on a machine with a module in every slot of 1 socket
};

class ChannelCountTest : public WalkTest, public ::testing::WithParamInterface<ChannelCountCase> {};

TEST_P(ChannelCountTest, VisitsExactlyTheChannelCount) {
  Prepare(sim::MemoryDescription::Full(1, 8), GetParam().ddr_max_ch);
  Walk();
  EXPECT_EQ(Measured().size(), GetParam().measured);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelCountTest,
                         ::testing::Values(ChannelCountCase{0, 0}, ChannelCountCase{1, 2},
                                           ChannelCountCase{6, 12}, ChannelCountCase{8, 16},
                                           // Capped at 8.
                                           ChannelCountCase{9, 16}, ChannelCountCase{255, 16}));

// A measurement that fails on both protocols skips the rest of its channel.
TEST_F(WalkTest, FailedDimm0SkipsDimm1OfThatChannelOnly) {
  Prepare(sim::MemoryDescription::Full(1, 2));
  m().Faults().FailNth("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  m().Faults().FailNth("Tcg.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  Walk();
  EXPECT_EQ(Offered(), 3u);
  EXPECT_THAT(Measured(), ElementsAre(Slot{0, 1, 0}, Slot{0, 1, 1}));
}

TEST_F(WalkTest, FailureOnTheLastChannelGoesOnWithTheNextSocket) {
  Prepare(sim::MemoryDescription::Full(2, 2));
  // The 4th offer is (0, 1, 1), the last DIMM of socket 0.
  m().Faults().FailNth("Tcg2.HashLogExtendEvent", 4, EFI_DEVICE_ERROR);
  m().Faults().FailNth("Tcg.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  Walk();
  EXPECT_EQ(Offered(), 8u);
  EXPECT_THAT(Measured(), ElementsAre(Slot{0, 0, 0}, Slot{0, 0, 1}, Slot{0, 1, 0}, Slot{1, 0, 0},
                                      Slot{1, 0, 1}, Slot{1, 1, 0}, Slot{1, 1, 1}));
}

TEST_F(WalkTest, TwoModulesDifferOnlyInThePerModuleFields) {
  Prepare(sim::MemoryDescription::Full(1, 1));
  Walk();
  auto log = tpm2_.DecodedLog();
  ASSERT_EQ(log.events.size(), 2u);
  const sim::Bytes &a = log.events[0].data, &b = log.events[1].data;
  ASSERT_EQ(a.size(), 228u);
  ASSERT_EQ(b.size(), 228u);
  auto per_module = [](size_t i) {
    return (i >= 60 && i <= 64) || (i >= 78 && i <= 111) || (i >= 128 && i <= 224) || i == 226 ||
           i == 227;
  };
  for (size_t i = 0; i < 228; i++) {
    if (!per_module(i)) EXPECT_EQ(a[i], b[i]) << "offset " << i;
  }
  EXPECT_NE(sim::Bytes(a.begin() + 128, a.begin() + 224),
            sim::Bytes(b.begin() + 128, b.begin() + 224));
}

TEST_F(WalkTest, FallsBackToTcg12WithoutTcg2) {
  Prepare(sim::MemoryDescription::Full(1, 1), 8, /*tcg2=*/false, /*tcg12=*/true);
  Walk();
  auto log = tpm12_.DecodedLog();
  ASSERT_TRUE(log.ok()) << log.Error();
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[1].pcr, 2u);
  EXPECT_EQ(log.events[1].type, kSpdmFirmwareBlob);
  EXPECT_EQ(log.events[1].data,
            sim::ExpectedEventRecord(records_->MemoryMap(), records_->SysHost(), 0, 0, 1));
  EXPECT_EQ(eventlog::ReplaySha1(log)[2], tpm12_.Pcr(2));
}

TEST_F(WalkTest, NoTpmAtAllMeasuresNothingAndEndsTheWalk) {
  Prepare(sim::MemoryDescription::Full(1, 2), 8, false, false);
  Walk();
  // One lookup pair per channel: each failure leaves the channel.
  size_t tpm_lookups = 0;
  for (const sim::Event *call : m().Trace().Calls("LocateProtocol")) {
    if (call->detail.find("Tcg") != std::string::npos) tpm_lookups++;
  }
  EXPECT_EQ(tpm_lookups, 2u * 2u);
  EXPECT_TRUE(m().LivePool().empty());
}

TEST_F(WalkTest, SysHostGoneAtEndOfDxeMeasuresNothing) {
  Prepare(sim::MemoryDescription::Full(1, 1));
  records_->pointer_table[7] = 0;
  Walk();
  EXPECT_TRUE(tpm2_.Calls().empty());
}

TEST(MapTpmHashAlgorithmTest, MapsSha256AndSha384Only) {
  EXPECT_EQ(MapTpmHashAlgorithm(0x000B), 1u);
  EXPECT_EQ(MapTpmHashAlgorithm(0x000C), 2u);
  for (uint16_t other : {0x0004, 0x000D, 0x0012, 0x0000, 0xFFFF}) {
    EXPECT_EQ(MapTpmHashAlgorithm(other), 0u) << other;
  }
}

}  // namespace
