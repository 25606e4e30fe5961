// The image entry: start-up sequence, the decision to arm, End of DXE.
#include <gmock/gmock.h>

#include "measurement/AutoGen.h"
#include "measurement/MeasurementDriver.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The outcome test tells the two messages apart by the address of these constants, so table rows
// must name the constants and not repeat their text.
constexpr const char *kIntegrityMessage =
    "QRX/MKQRX with integrity enabled, PMem Measurement Driver is not going to be loaded.\n";
constexpr const char *kNoPmemMessage =
    "No PMem, PMem Measurement Driver is not going to be loaded.\n";

// Each search resumes one character past the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa". No match gives 0.
size_t Count(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

class EntryTest : public test::SimTest {
 protected:
  // Runs the entry point inside the simulated machine and hands back its status. A halt is a
  // non-fatal failure here, so the caller's own checks still run. Records must be added before
  // this call, because the entry point reads them.
  EFI_STATUS Boot() {
    sim::RunResult result =
        m().Run([this] { return DriverImageEntry(m().ImageHandle(), m().SystemTable()); });
    EXPECT_FALSE(result.halted);
    return result.status;
  }
  // Judges from the recorded CreateEventEx calls, not from open events, so it is meaningful only
  // after Boot().
  bool Armed() {
    for (const sim::Event *call : m().Trace().Calls("CreateEventEx")) {
      if (call->detail.find("gEfiEndOfDxeEventGroupGuid") != std::string::npos) return true;
    }
    return false;
  }
};

// One row holds the inputs that steer the decision and the three results to expect: status, arming
// and message.
struct EntryCase {
  const char *name;
  bool syshost;
  uint32_t integrity;
  bool memory_map;
  uint8_t pmem_present;
  EFI_STATUS status;
  bool armed;
  const char *message;  // printed by the entry point, or null
};

class EntryOutcomeTest : public EntryTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryOutcomeTest, ReturnsAndArmsAsDecided) {
  const EntryCase &c = GetParam();
  sim::MemoryDescription description = sim::MemoryDescription::SingleDimm(0, 0, 0);
  description.integrity_mode = c.integrity;
  description.pmem_present = c.pmem_present;
  sim::AddMemoryRecords(m(), description,
                        {.pointer_table_hob = c.syshost, .memory_map_hob = c.memory_map});
  // The boot comes first because the trace, the debug text and the map copy checked below are what
  // it leaves behind.
  EXPECT_EQ(Boot(), c.status);
  EXPECT_EQ(Armed(), c.armed);
  std::string text = test::DebugText(m());
  for (const char *message : {kIntegrityMessage, kNoPmemMessage}) {
    // This compares pointers, not text. A row with a null message matches neither constant, so
    // both counts must be 0; any other row demands exactly one print of its own message and none
    // of the other.
    EXPECT_EQ(Count(text, message), c.message == message ? 1u : 0u) << message;
  }
  if (c.integrity == 1) {
    EXPECT_EQ(mSystemMemoryMapCopy, nullptr) << "the copy is not asked for";
  }
}

// The rows also fix the order of the checks. Without the memory map the entry fails with
// EFI_LOAD_ERROR, but with integrity 1 the same missing map gives EFI_SUCCESS, so integrity is
// decided first. Only the value 1 blocks arming: 2 and 0xFFFFFFFF arm like 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryOutcomeTest,
    ::testing::Values(
        EntryCase{"NoSysHost", false, 0, true, 1, EFI_LOAD_ERROR, false, nullptr},
        EntryCase{"IntegrityOn", true, 1, true, 1, EFI_SUCCESS, false, kIntegrityMessage},
        EntryCase{"IntegrityOnWithoutPmemPrintsOnlyIntegrity", true, 1, true, 0, EFI_SUCCESS, false,
                  kIntegrityMessage},
        EntryCase{"IntegrityOnWithoutMapSucceeds", true, 1, false, 1, EFI_SUCCESS, false,
                  kIntegrityMessage},
        EntryCase{"NoMemoryMap", true, 0, false, 1, EFI_LOAD_ERROR, false, nullptr},
        EntryCase{"NoPmem", true, 0, true, 0, EFI_SUCCESS, false, kNoPmemMessage},
        EntryCase{"Armed", true, 0, true, 1, EFI_SUCCESS, true, nullptr},
        EntryCase{"IntegrityTwoArms", true, 2, true, 1, EFI_SUCCESS, true, nullptr},
        EntryCase{"IntegrityAllOnesArms", true, 0xFFFFFFFF, true, 1, EFI_SUCCESS, true, nullptr},
        EntryCase{"AnyNonZeroPmemByteArms", true, 0, true, 0x80, EFI_SUCCESS, true, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EntryTest, ArmedEventIsInTheEndOfDxeGroupAtCallback) {
  sim::AddMemoryRecords(m(), sim::MemoryDescription::SingleDimm(0, 0, 0));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  auto calls = m().Trace().Calls("CreateEventEx");
  ASSERT_EQ(calls.size(), 1u);
  // In UEFI terms, 0x200 is EVT_NOTIFY_SIGNAL and level 8 is TPL_CALLBACK.
  EXPECT_EQ(calls[0]->detail, "type=0x200 tpl=8 group=gEfiEndOfDxeEventGroupGuid context=0x0");
  EXPECT_NE(mSystemMemoryMapCopy, nullptr);
}

TEST_F(EntryTest, SignallingEndOfDxeTwiceRunsTheWalkOnceAndClosesTheEvent) {
  sim::AddMemoryRecords(m(), sim::MemoryDescription::SingleDimm(0, 0, 0));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(m().OpenEventCount(), 1u);
  EXPECT_THAT(test::DebugText(m()), Not(HasSubstr("Pmem MeasureFw\n")));
  // The first signal runs the walk and closes the event. The second then finds nothing registered,
  // so the message count stays at 1 and CloseEvent is not called again.
  m().Run([this] { m().SignalEventGroup(sim::kEndOfDxeEventGroupGuid); });
  m().Run([this] { m().SignalEventGroup(sim::kEndOfDxeEventGroupGuid); });
  EXPECT_EQ(Count(test::DebugText(m()), "Pmem MeasureFw\n"), 1u);
  EXPECT_EQ(m().OpenEventCount(), 0u);
  EXPECT_EQ(m().Trace().CountCalls("CloseEvent"), 1u);
}

// The entry status does not reveal a failed event creation; only the open event count of 0 shows
// that nothing was armed.
TEST_F(EntryTest, FailedEventCreationStillReportsSuccess) {
  sim::AddMemoryRecords(m(), sim::MemoryDescription::SingleDimm(0, 0, 0));
  m().Faults().FailAlways("CreateEventEx", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(m().OpenEventCount(), 0u);
}

}  // namespace
