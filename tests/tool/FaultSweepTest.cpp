// Every firmware call of a whole boot made to fail in turn: the driver must
// neither crash, hang nor misuse the firmware, and must give back every
// buffer it does not mean to keep.
#include <gmock/gmock.h>

#include <set>

#include "sim/Format.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

ferncliff::MachineConfig Machine() {
  return ferncliff::ParseMachine(
      R"({"memory": {"sockets": [{"channels": [{"dimms": [{}, {}]}, {"dimms": [{}, null]}]}]},
          "level_hob": "0x80000046", "console": true, "usb_serial": {"enable": true, "adapters": 1},
          "protocols": {"smm_base2": {"in_smm": false}}})",
      "sweep", ".");
}

struct Call {
  std::string name;
  unsigned nth;
};

// Each call the clean boot makes, by name and ordinal.
std::vector<Call> CallsOfACleanBoot() {
  ferncliff::BootSession session(Machine());
  session.Run();
  std::map<std::string, unsigned> seen;
  std::vector<Call> calls;
  for (const sim::Event *event : session.machine().Trace().Calls()) {
    if (event->name == "CpuBreakpoint") continue;
    calls.push_back({event->name, ++seen[event->name]});
  }
  return calls;
}

TEST(FaultSweepTest, EveryCallFailingInTurnLeavesASoundBoot) {
  std::vector<Call> calls = CallsOfACleanBoot();
  ASSERT_GT(calls.size(), 30u);
  RecordProperty("calls", (int)calls.size());
  for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
    for (const Call &call : calls) {
      SCOPED_TRACE(call.name + " #" + std::to_string(call.nth) + " -> " + sim::StatusName(status));
      ferncliff::BootSession session(Machine());
      session.Run(nullptr,
                  [&](sim::Machine &m) { m.Faults().FailNth(call.name, call.nth, status); });
      EXPECT_FALSE(session.halted());
      EXPECT_THAT(session.machine().FirmwareErrors(), ::testing::IsEmpty());
      // A refused release keeps its buffer, by definition.
      if (call.name == "FreePool" || call.name == "FreePages") continue;
      // What may stay: the memory-map copy and the host-data pages.
      for (const auto &[address, block] : session.machine().LivePool()) {
        EXPECT_EQ(block.size, 36740u)
            << "a pool buffer of " << block.size << " bytes was not freed";
      }
      EXPECT_LE(session.machine().LivePool().size(), 1u);
      EXPECT_LE(session.machine().LivePages().size(), 1u);
    }
  }
}

}  // namespace
