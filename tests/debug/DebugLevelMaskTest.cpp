// The debug level mask: where it comes from, when it settles, and the
// debug-mask protocol through which other drivers read and replace it.
#include "debug/DebugLevelMask.h"

#include <Pi/Hob.h>

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/Cmos.h"
#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/PlatformGuids.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Lowest byte first: element 0 goes to CMOS index 0x7A and element 3 to 0x7D, so 0x47 + (0x80 <<
// 24) gives 0x80000047. With both end bytes set, swapped byte order or a lost top byte changes the
// result.
constexpr std::array<uint8_t, 4> kCmosMask = {0x47, 0x00, 0x00, 0x80};  // 0x80000047
constexpr uint32_t kCmosMaskValue = 0x80000047;
constexpr std::array<uint8_t, 4> kNoCmosMask = {0, 0, 0, 0};
constexpr EFI_GUID kSomeOtherTable = {0x0BAD0BAD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Splits the mask lowest byte first, as the level HOB data holds it: 0x80000040 becomes 40 00 00
// 80. Each cast keeps only the low 8 bits of the shifted value.
std::vector<uint8_t> MaskBytes(uint32_t mask) {
  return {(uint8_t)mask, (uint8_t)(mask >> 8), (uint8_t)(mask >> 16), (uint8_t)(mask >> 24)};
}

// The driver keeps its mask, its settled flag and its system table pointer in globals, which
// outlive a single test. The fixture resets them before each test and gives each one a CMOS
// device, so what a test sees comes from its own setup.
class DebugLevelMaskTest : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The mask as loaded: nothing settled, no system table kept.
    ResetDriverState();
    cmos_ = &m().AddIoDevice<sim::Cmos>();
  }

  // Loads the level bytes behind the driver's back. This adds nothing to the trace and does not
  // count as a read, so tests may call it before they compare whole traces or read counts.
  void SetCmosMask(const std::array<uint8_t, 4> &bytes) {
    for (uint8_t i = 0; i < 4; i++) cmos_->Set((uint8_t)(0x7A + i), bytes[i]);
  }
  // Data-port reads of each of the four level bytes, 0x7A first.
  std::vector<unsigned> CmosLevelReads() const {
    return {cmos_->Reads(0x7A), cmos_->Reads(0x7B), cmos_->Reads(0x7C), cmos_->Reads(0x7D)};
  }

  // Runs the constructor inside the simulated machine, so that a halt comes back as a result with
  // a reason. The constructor makes a level query of its own after installing the protocol, so at
  // application level the mask is already settled when this returns.
  EFI_STATUS Construct() {
    sim::RunResult result =
        m().Run([&] { return DebugLevelMaskConstructor(m().ImageHandle(), m().SystemTable()); });
    EXPECT_FALSE(result.halted) << result.halt_reason;
    return result.status;
  }
  // Takes the same path as Construct(), but with the fallback word given by the test instead of
  // the one built into the constructor.
  EFI_STATUS ConstructWithFallback(uint64_t word) {
    sim::RunResult result = m().Run(
        [&] { return InitializeDebugLevelMask(m().ImageHandle(), m().SystemTable(), word); });
    EXPECT_FALSE(result.halted) << result.halt_reason;
    return result.status;
  }
  // A query is not a passive read: at TPL_CALLBACK or below it settles an unsettled mask. Tests
  // that check the unsettled state therefore look at mDebugLevelSettled before they call this.
  uint32_t Query() {
    uint32_t level = 0;
    m().Run([&] { level = GetDebugPrintErrorLevel(); });
    return level;
  }

  // The instance installed on the image handle, or null.
  EFI_DEBUG_MASK_PROTOCOL *Installed() {
    // The lookup status is dropped on purpose: the pointer starts as null and stays null when the
    // handle does not carry the protocol.
    void *interface = nullptr;
    m().BootServices()->HandleProtocol(m().ImageHandle(), &sim::kDebugMaskProtocolGuid, &interface);
    return static_cast<EFI_DEBUG_MASK_PROTOCOL *>(interface);
  }
  uint64_t MaskThroughProtocol() {
    EFI_DEBUG_MASK_PROTOCOL *protocol = Installed();
    EXPECT_NE(protocol, nullptr);
    // Starts with all bits set, so a GetDebugMask that wrote only the low half would leave ones
    // above bit 31 and fail the comparison. It is also what comes back when no protocol is
    // installed.
    UINTN mask = ~(UINTN)0;
    if (protocol != nullptr) {
      EXPECT_EQ(protocol->GetDebugMask(protocol, &mask), EFI_SUCCESS);
    }
    return mask;
  }

  // The constructor run above TPL_CALLBACK leaves the mask unsettled.
  void ConstructAtNotify() {
    // The level must be raised before the constructor starts, because its own query is what would
    // settle the mask. The old level is restored afterwards, so the caller continues where it was
    // with the protocol installed and the mask still open. A failed ASSERT here leaves only this
    // helper, not the calling test.
    EFI_TPL old = m().BootServices()->RaiseTPL(TPL_NOTIFY);
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    m().BootServices()->RestoreTPL(old);
    ASSERT_FALSE(mDebugLevelSettled);
  }

  sim::Cmos *cmos_ = nullptr;
};

// --- sources and precedence ---

struct SourceCase {
  // Becomes the last part of the test name, so it must be unique within the suite and made of
  // letters and digits.
  const char *name;
  std::optional<std::vector<uint8_t>> level_hob;  // data of the level HOB, if any
  std::array<uint8_t, 4> cmos;
  // False takes the HOB list out of the configuration table. Together with other_table = false the
  // table is then empty, the one state in which the fallback word counts.
  bool hob_list_listed = true;
  bool other_table = false;               // another configuration table entry
  std::optional<uint64_t> fallback_word;  // none: the constructor as built
  uint32_t expected_mask;
  // Tells apart a mask that came from CMOS and one that merely has the expected value: the four
  // level bytes are read once each or not at all.
  bool expected_cmos_read;
};

class MaskSourceTest : public DebugLevelMaskTest,
                       public ::testing::WithParamInterface<SourceCase> {};

TEST_P(MaskSourceTest, SettlesTheMaskFromTheRightSourceOnce) {
  const SourceCase &c = GetParam();
  if (c.level_hob) m().Hobs().AddGuidHob(sim::kGenericVariableGuid, *c.level_hob);
  m().Hobs().SetListed(c.hob_list_listed);
  // The entry only has to exist under a GUID that is not the HOB list's; the CMOS object serves as
  // a handy non-null address.
  if (c.other_table) m().SetConfigurationTable(kSomeOtherTable, cmos_);
  SetCmosMask(c.cmos);

  EFI_STATUS status = c.fallback_word ? ConstructWithFallback(*c.fallback_word) : Construct();
  EXPECT_EQ(status, EFI_SUCCESS);

  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(MaskThroughProtocol(), c.expected_mask);
  unsigned reads = c.expected_cmos_read ? 1 : 0;
  EXPECT_THAT(CmosLevelReads(), ElementsAre(reads, reads, reads, reads));
  // Settled is final: later queries consult no source again.
  EXPECT_EQ(Query(), c.expected_mask);
  EXPECT_EQ(Query(), c.expected_mask);
  EXPECT_THAT(CmosLevelReads(), ElementsAre(reads, reads, reads, reads));
  // The constructor and the two calls above make three queries, yet the variable is looked up at
  // most once.
  EXPECT_LE(m().Trace().CountCalls("GetVariable"), 1u);
}

// Precedence runs from the level HOB to the fallback word to CMOS. A HOB holding 0 still counts as
// found, so CMOS stays unread. The word needs bit 63 set and an empty configuration table:
// 0xFFFFFFFF00000046 yields 0x46, while 0x0000000000000046 lacks bit 63 and leaves the choice to
// CMOS, giving 0x80000047.
INSTANTIATE_TEST_SUITE_P(
    Sources, MaskSourceTest,
    ::testing::Values(SourceCase{"LevelHobGivesTheMaskAndCmosIsNotRead", MaskBytes(0x80000040),
                                 kCmosMask, true, false, std::nullopt, 0x80000040, false},
                      SourceCase{"ZeroLevelHobSettlesZeroAndCmosIsNeverRead", MaskBytes(0),
                                 kCmosMask, true, false, std::nullopt, 0, false},
                      SourceCase{"WithoutLevelHobCmosGivesTheMask", std::nullopt, kCmosMask, true,
                                 false, std::nullopt, kCmosMaskValue, true},
                      SourceCase{"AllZeroCmosSettlesZeroAndIsReadOnce", std::nullopt, kNoCmosMask,
                                 true, false, std::nullopt, 0, true},
                      SourceCase{"WithoutHobListEntryCmosGivesTheMask", std::nullopt, kCmosMask,
                                 false, true, std::nullopt, kCmosMaskValue, true},
                      SourceCase{"ValidFallbackWordGivesItsLowBitsWithoutConfigurationTables",
                                 std::nullopt, kCmosMask, false, false, 0x8000000000000046ull, 0x46,
                                 false},
                      SourceCase{"FallbackWordBits62To32AreIgnored", std::nullopt, kCmosMask, false,
                                 false, 0xFFFFFFFF00000046ull, 0x46, false},
                      SourceCase{"FallbackWordWithoutBit63IsIgnored", std::nullopt, kCmosMask,
                                 false, false, 0x0000000000000046ull, kCmosMaskValue, true},
                      SourceCase{"FallbackWordIsNotLookedAtWhenConfigurationTablesExist",
                                 std::nullopt, kCmosMask, false, true, 0x8000000000000046ull,
                                 kCmosMaskValue, true},
                      SourceCase{"LevelHobWinsOverAValidFallbackWord", MaskBytes(0x80000040),
                                 kCmosMask, true, false, 0x8000000000000046ull, 0x80000040, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The protocol is installed before the first query, which probes the TPL,
// reads "EFIDebug" without asking for its attributes, and only then reads
// the level bytes, in order, through the index port.
TEST_F(DebugLevelMaskTest, InstallsThenSettlesFromTheCmosLevelBytesInOrder) {
  SetCmosMask(kCmosMask);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // The complete trace, so one extra call or port access fails the test. Level 31 is
  // TPL_HIGH_LEVEL and 4 is TPL_APPLICATION. Each byte takes an index write to port 0x70 followed
  // by a data read from port 0x71.
  const std::vector<std::string> expected = {
      "call InstallMultipleProtocolInterfaces " + sim::Hex((uintptr_t)m().ImageHandle()) +
          " gEfiDebugMaskProtocolGuid -> Success",
      "call RaiseTPL 31 old=4 -> Success",
      "call RestoreTPL 4 -> Success",
      "call GetVariable EFIDebug gEfiGenericVariableGuid attributes=null size=8 -> Not Found",
      "io-w 0x70 8 0x7a",
      "io-r 0x71 8 0x47",
      "io-w 0x70 8 0x7b",
      "io-r 0x71 8 0x0",
      "io-w 0x70 8 0x7c",
      "io-r 0x71 8 0x0",
      "io-w 0x70 8 0x7d",
      "io-r 0x71 8 0x80",
  };
  EXPECT_THAT(m().Trace().Lines(), ElementsAreArray(expected));
  EXPECT_EQ(mDebugLevelMask, kCmosMaskValue);
}

TEST_F(DebugLevelMaskTest, FirstOfTwoLevelHobsGivesTheMask) {
  // The two values share no bits, so the result shows how they were treated: 0x2 would mean the
  // last HOB won, and 0x80000042 that they were combined.
  m().Hobs().AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x80000040));
  m().Hobs().AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x00000002));
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(MaskThroughProtocol(), 0x80000040u);
}

// A HOB whose length is below the generic header would never advance the
// walk; it ends the walk instead, and the level bytes in CMOS decide.
TEST_F(DebugLevelMaskTest, HobShorterThanItsHeaderEndsTheWalkWithoutLooping) {
  // Only the type is filled in, at the start of the header, so the length stays 0. The type is
  // neither the end marker nor a GUID extension, which leaves the length as the sole reason to
  // stop.
  std::vector<uint8_t> zero_length(sizeof(EFI_HOB_GENERIC_HEADER), 0);
  uint16_t type = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  std::memcpy(zero_length.data(), &type, sizeof(type));
  m().Hobs().AddRaw(zero_length).AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x80000040));
  SetCmosMask(kCmosMask);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // The level HOB behind the broken one holds 0x80000040, so getting 0x80000047 proves that the
  // walk did not reach it.
  EXPECT_EQ(MaskThroughProtocol(), kCmosMaskValue);
}

// A HOB of odd length leaves the level HOB behind it misaligned: it is
// still found, and its mask read whole.
TEST_F(DebugLevelMaskTest, LevelHobBehindAnOddLengthIsRead) {
  m().Hobs()
      .AddRaw(test::OddLengthHob())
      .AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x80000040));
  // CMOS holds a different mask, so a missed HOB would show as 0x80000047 rather than go
  // unnoticed.
  SetCmosMask(kCmosMask);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(MaskThroughProtocol(), 0x80000040u);
}

// --- the level query ---

TEST_F(DebugLevelMaskTest, QueryBeforeTheConstructorReturnsTheInitialMaskAndTouchesNothing) {
  // CMOS is loaded although nothing may read it: a query that went to the hardware too early would
  // then return something other than the initial mask.
  SetCmosMask(kCmosMask);
  EXPECT_EQ(Query(), InitialDebugLevelMask);
  EXPECT_TRUE(m().Trace().Events().empty());
  EXPECT_FALSE(mDebugLevelSettled);
}

TEST_F(DebugLevelMaskTest, QueryAtNotifyBeforeSettlementReturnsTheCurrentMaskOnly) {
  SetCmosMask(kCmosMask);
  ConstructAtNotify();
  size_t from = m().Trace().Size();

  EFI_TPL old = m().BootServices()->RaiseTPL(TPL_NOTIFY);
  // Taken after the raise, so the checks below cover only what the query itself does.
  size_t after_raise = m().Trace().Size();
  EXPECT_EQ(Query(), 0u);
  EXPECT_TRUE(m().Trace().Accesses(after_raise).empty()) << "no CMOS access";
  // Counted over the whole trace, so this covers the constructor's query at TPL_NOTIFY as well as
  // the one above.
  EXPECT_EQ(m().Trace().CountCalls("GetVariable"), 0u);
  EXPECT_FALSE(mDebugLevelSettled);
  m().BootServices()->RestoreTPL(old);

  // The next query at a lower TPL settles the mask from CMOS.
  EXPECT_EQ(Query(), kCmosMaskValue);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(m().Trace().CountCalls("GetVariable", from), 1u);
  // The query raises the level for its probe, so it must also have put the old one back.
  EXPECT_EQ(m().CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_TRUE(m().FirmwareErrors().empty());
}

TEST_F(DebugLevelMaskTest, QueryAtCallbackSettlesTheMask) {
  SetCmosMask(kCmosMask);
  ConstructAtNotify();
  // TPL_CALLBACK is the highest level at which these tests see the mask settle; at TPL_NOTIFY, the
  // next one up, it stays open.
  EFI_TPL old = m().BootServices()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Query(), kCmosMaskValue);
  m().BootServices()->RestoreTPL(old);
  EXPECT_TRUE(mDebugLevelSettled);
}

TEST_F(DebugLevelMaskTest, TplProbeRaisesToHighLevelAndRestoresAtOnce) {
  // One constructor run contains one query, hence exactly one raise and restore pair. RaiseTPL
  // returns the previous level, which is how the query learns the current one.
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  std::vector<std::string> tpl_calls;
  for (const sim::Event *call : m().Trace().Calls()) {
    if (call->name == "RaiseTPL" || call->name == "RestoreTPL") tpl_calls.push_back(call->Line());
  }
  EXPECT_THAT(tpl_calls,
              ElementsAre("call RaiseTPL 31 old=4 -> Success", "call RestoreTPL 4 -> Success"));
}

TEST_F(DebugLevelMaskTest, EfiDebugVariableIsReadOnceWithEightBytesAndNeverChangesTheMask) {
  // The variable exists and holds all ones, so any use of its content would show up in the mask.
  m().SetVariable(u"EFIDebug", sim::kGenericVariableGuid, 0x7, MaskBytes(0xFFFFFFFF));
  SetCmosMask(kCmosMask);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // The constructor has already settled the mask; this second query is here to show that the
  // variable is not read again.
  Query();
  auto calls = m().Trace().Calls("GetVariable");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->detail, "EFIDebug gEfiGenericVariableGuid attributes=null size=8");
  EXPECT_EQ(calls[0]->status, EFI_SUCCESS);
  EXPECT_EQ(mDebugLevelMask, kCmosMaskValue);
}

TEST_F(DebugLevelMaskTest, UnavailableVariableServicesDoNotStopSettlement) {
  // The lookup fails with an error other than "not found", and settlement must still go on to the
  // CMOS bytes.
  m().Faults().FailAlways("GetVariable", EFI_NOT_AVAILABLE_YET);
  SetCmosMask(kCmosMask);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(mDebugLevelMask, kCmosMaskValue);
}

// --- SetDebugMask before settlement ---

struct EarlySetCase {
  const char *name;
  uint64_t value;
  uint32_t expected_mask;
  bool expected_cmos_read;
};

class EarlySetTest : public DebugLevelMaskTest,
                     public ::testing::WithParamInterface<EarlySetCase> {};

TEST_P(EarlySetTest, OnlyAZeroGivesWayToCmos) {
  const EarlySetCase &c = GetParam();
  SetCmosMask(kCmosMask);
  // Setting the mask before settlement is only possible this way: the protocol is installed, but
  // the constructor's query ran too high to settle anything.
  ConstructAtNotify();
  EFI_DEBUG_MASK_PROTOCOL *protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->SetDebugMask(protocol, c.value), EFI_SUCCESS);
  EXPECT_FALSE(mDebugLevelSettled) << "SetDebugMask leaves settlement alone";

  // While the mask is open, a stored 0 means that no level has been chosen, so CMOS is read and
  // gives 0x80000047. A stored 0x40 is kept and becomes final without a read. A 0 from the level
  // HOB differs: it settles at once.
  EXPECT_EQ(Query(), c.expected_mask);
  EXPECT_TRUE(mDebugLevelSettled);
  unsigned reads = c.expected_cmos_read ? 1 : 0;
  EXPECT_THAT(CmosLevelReads(), ElementsAre(reads, reads, reads, reads));
}

INSTANTIATE_TEST_SUITE_P(
    Values, EarlySetTest,
    ::testing::Values(EarlySetCase{"ZeroIsReplacedByCmos", 0, kCmosMaskValue, true},
                      EarlySetCase{"NonZeroStaysAndCmosIsNotRead", 0x40, 0x40, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the protocol ---

TEST_F(DebugLevelMaskTest, InstalledInstanceCarriesTheRevisionAndBothFunctions) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL *protocol = Installed();
  // The handle carries the driver's own global object, not a copy, which is why other tests can
  // call through mDebugMaskProtocol directly.
  ASSERT_EQ(protocol, &mDebugMaskProtocol);
  EXPECT_EQ(protocol->Revision, 0x10000);
  EXPECT_EQ(protocol->GetDebugMask, &GetDebugMask);
  EXPECT_EQ(protocol->SetDebugMask, &SetDebugMask);
}

TEST_F(DebugLevelMaskTest, GetDebugMaskWithNullPointerIsInvalidParameter) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mDebugMaskProtocol.GetDebugMask(&mDebugMaskProtocol, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DebugLevelMaskTest, SetDebugMaskKeepsOnlyTheLow32Bits) {
  // The HOB settles the mask during construction, so this checks that SetDebugMask still takes
  // effect afterwards and that a later query returns the new value.
  m().Hobs().AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x80000040));
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // The upper half, 0x12345678, is dropped and 0x9ABCDEF0 is stored.
  EXPECT_EQ(mDebugMaskProtocol.SetDebugMask(&mDebugMaskProtocol, 0x123456789ABCDEF0ull),
            EFI_SUCCESS);
  EXPECT_EQ(MaskThroughProtocol(), 0x9ABCDEF0ull) << "zero-extended low 32 bits";
  EXPECT_EQ(Query(), 0x9ABCDEF0u);
}

TEST_F(DebugLevelMaskTest, GetDebugMaskReportsTheStoredValueWithoutSettling) {
  SetCmosMask(kCmosMask);
  ConstructAtNotify();
  size_t from = m().Trace().Size();
  // The level is back at TPL_APPLICATION here, where a query would settle the mask to 0x80000047.
  // Reading it through the protocol returns the stored 0 instead.
  EXPECT_EQ(MaskThroughProtocol(), 0u);
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_TRUE(m().Trace().Accesses(from).empty());
}

TEST_F(DebugLevelMaskTest, FailedInstallationIsReturnedAndTheMaskStillSettles) {
  m().Faults().FailNth("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  SetCmosMask(kCmosMask);
  // The constructor holds on to the installation status while it makes its query, then returns it.
  // A caller that sees the error therefore still has a settled mask.
  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Installed(), nullptr);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(Query(), kCmosMaskValue);
}

TEST_F(DebugLevelMaskTest, ConstructorInstallsOnTheImageHandleAndStoresTheSystemTable) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mDebugSystemTable, m().SystemTable());
  auto calls = m().Trace().Calls("InstallMultipleProtocolInterfaces");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->detail,
            sim::Hex((uintptr_t)m().ImageHandle()) + " gEfiDebugMaskProtocolGuid");
}

// Boot services that refuse to remove anything: a destructor that used
// them instead of the system table it is given would fail.
EFI_STATUS EFIAPI RefuseUninstall(EFI_HANDLE, ...) { return EFI_ACCESS_DENIED; }

TEST_F(DebugLevelMaskTest, DestructorRemovesTheProtocolThroughTheGivenSystemTable) {
  m().Hobs().AddGuidHob(sim::kGenericVariableGuid, MaskBytes(0x80000040));
  ASSERT_EQ(Construct(), EFI_SUCCESS);

  // Both tables are copied so that only the driver's stored pointer leads to the refusing
  // function; the machine's own tables stay intact for the destructor call. The copies live on the
  // stack, so mDebugSystemTable is valid only until this test ends, and the next SetUp resets it.
  EFI_BOOT_SERVICES refusing = *m().BootServices();
  refusing.UninstallMultipleProtocolInterfaces = RefuseUninstall;
  EFI_SYSTEM_TABLE kept = *m().SystemTable();
  kept.BootServices = &refusing;
  mDebugSystemTable = &kept;

  sim::RunResult result =
      m().Run([&] { return DebugLevelMaskDestructor(m().ImageHandle(), m().SystemTable()); });
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(Installed(), nullptr);
  // The mask keeps its value after the removal.
  EXPECT_EQ(Query(), 0x80000040u);
}

TEST_F(DebugLevelMaskTest, DestructorReturnsTheRemovalFailure) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  m().Faults().FailNth("UninstallMultipleProtocolInterfaces", 1, EFI_DEVICE_ERROR);
  sim::RunResult result =
      m().Run([&] { return DebugLevelMaskDestructor(m().ImageHandle(), m().SystemTable()); });
  EXPECT_EQ(result.status, EFI_DEVICE_ERROR);
  // After a failed removal the protocol is still on the handle, so callers can still reach the
  // driver's functions.
  EXPECT_EQ(Installed(), &mDebugMaskProtocol);
}

}  // namespace
