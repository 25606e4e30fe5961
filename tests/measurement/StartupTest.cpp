// The start-up sequence of a whole boot: the thirteen constructors in
// order, how a failing one is reported, and the destructor.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "sim/Format.h"
#include "sim/PlatformGuids.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

ferncliff::MachineConfig Machine() {
  ferncliff::MachineConfig config = ferncliff::ParseMachine(
      R"({"memory": {"sockets": [{"channels": [{"dimms": [{}, null]}]}]}, "level_hob": "0x80000040"})",
      "test", ".");
  return config;
}

// The service calls that show each constructor at work, in order.
std::vector<std::string> ConstructorCalls(ferncliff::BootSession &session) {
  std::vector<std::string> calls;
  for (const sim::Event *call : session.machine().Trace().Calls()) {
    if (call->name == "InstallMultipleProtocolInterfaces" || call->name == "LocateProtocol" ||
        call->name == "AllocatePages" || call->name == "InstallProtocolInterface" ||
        call->name == "AllocatePool" || call->name == "CreateEventEx") {
      calls.push_back(call->name + " " + call->detail.substr(0, call->detail.find(' ')));
    }
    if (call->name == "CreateEventEx") break;
  }
  return calls;
}

TEST(StartupTest, ConstructorsRunInOrderWithTheImageHandleAndSystemTable) {
  ferncliff::BootSession session(Machine());
  session.Run();
  ASSERT_EQ(session.entry_status(), EFI_SUCCESS);
  std::string image = sim::Hex((uintptr_t)session.machine().ImageHandle());
  EXPECT_THAT(
      ConstructorCalls(session),
      ElementsAre("InstallMultipleProtocolInterfaces " + image,  // 1 debug level mask
                  "LocateProtocol gCsrAccessProtocolGuid",       // 5 CSR access
                  "LocateProtocol gSystemInfoProtocolGuid",      // 10
                  "LocateProtocol gXslHostDataProtocolGuid",     // 11 interconnect host data
                  "AllocatePages type=1", "InstallProtocolInterface gXslHostDataProtocolGuid",
                  "LocateProtocol gXslHostDataProtocolGuid",
                  "LocateProtocol gEfiSmmBase2ProtocolGuid",  // 13 memory-map copy
                  "AllocatePool type=4",
                  "CreateEventEx type=0x200"));  // the module entry point
  // Constructor 3 programmed the UARTs from the system table it was given.
  EXPECT_THAT(session.UartText(0x3F8), HasSubstr("Pmem MeasureFw\n"));
  // Constructors 4, 6 and 8 kept the tables.
  EXPECT_EQ(gImageHandle, session.machine().ImageHandle());
  EXPECT_EQ(gST, session.machine().SystemTable());
  EXPECT_EQ(gBS, session.machine().BootServices());
  EXPECT_EQ(gRT, session.machine().RuntimeServices());
  EXPECT_EQ(mHobList, session.machine().ConfigurationTable(sim::kHobListGuid));
  EXPECT_TRUE(session.Assertions().empty());
}

// The reports on a port, in order: each line as printed, an assertion line
// as "ASSERT file: expression" (its line number is the source's business).
std::vector<std::string> Reports(const std::string &text) {
  std::vector<std::string> reports;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::vector<sim::AssertionLine> assertion = sim::ParseAssertionLines(line);
    reports.push_back(
        assertion.empty() ? line : "ASSERT " + assertion[0].file + ": " + assertion[0].expression);
  }
  return reports;
}

// Every constructor that can fail fails, and so do the module entry point
// and the destructor. COM1 was left programmed by the earlier boot phase,
// so even the first constructor's reports reach it; COM2 is programmed by
// the third. The reports follow the constructor table, each constructor's
// own before the glue's, and each status print before its assertion.
TEST(StartupTest, EveryFailureIsReportedInTheOrderOfTheConstructorTable) {
  ferncliff::MachineConfig config = Machine();
  config.csr_access = false;                // 5
  config.static_pointer_table_hob = false;  // 9, and the entry point's EFI_LOAD_ERROR
  config.system_info = false;               // 10
  config.interconnect_hobs[0] = false;      // 11
  config.ras_policy_hob = false;            // 12
  config.memory_map_hob = false;            // 13
  ferncliff::BootSession session(config);
  session.Run(nullptr, [](sim::Machine &m) {
    // 1, and so the destructor, which removes what was never installed.
    m.Faults().FailNth("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
    sim::Uart16550 *com1 = sim::FindStandardPlatform(m)->com1;
    com1->SetLineControl(0x03);
    com1->SetDivisor(1);
    com1->SetFifoEnabled(true);
  });
  ASSERT_EQ(session.entry_status(), EFI_LOAD_ERROR);

  const std::string glue = "ASSERT AutoGen: !(((INTN)(RETURN_STATUS)(Status)) < 0)";
  const std::string status = ": !(((INTN)(RETURN_STATUS)(Status)) < 0)";
  const std::vector<std::string> first = {"ASSERT_EFI_ERROR (Status = Out of Resources)", glue};
  std::vector<std::string> expected = first;
  expected.insert(
      expected.end(),
      {// 5
       "ASSERT_EFI_ERROR (Status = Not Found)",
       "ASSERT silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.cpp" + status,
       "ASSERT_EFI_ERROR (Status = Not Found)", glue,
       // 9
       "ASSERT silicon/SysHostPointerLib/SysHostPointerLib.cpp: HobPtr != ((void *) 0)",
       "ASSERT_RETURN_ERROR (Status = Not Found)", glue,
       // 10
       "ASSERT_EFI_ERROR (Status = Not Found)",
       "ASSERT silicon/SystemInfoLib/SystemInfoLib.cpp" + status,
       "ASSERT_EFI_ERROR (Status = Not Found)", glue,
       // 11
       "ASSERT silicon/XslHostDataLib/XslHostDataLib.cpp: GuidHob != ((void *) 0)",
       "ASSERT_EFI_ERROR (Status = Not Found)", glue,
       // 12
       "ASSERT silicon/DxeRasRcDataLib/DxeRasRcDataLib.cpp: Policy != ((void *) 0)",
       "ERROR: RAS RC policy HOB does not exist!", "ASSERT_EFI_ERROR (Status = Not Found)", glue,
       // 13
       "ASSERT silicon/NvdimmCommonLib/NvdimmCommonLib.cpp: "
       "TempSystemMemoryMap != ((void *) 0)",
       "ASSERT_RETURN_ERROR (Status = Not Found)", glue,
       // the destructor
       "ASSERT_EFI_ERROR (Status = Invalid Parameter)", glue});
  EXPECT_THAT(Reports(session.UartText(0x3F8)), ElementsAreArray(expected));

  // What COM2 was sent before the third constructor gave it a baud rate.
  std::string unprogrammed;
  for (const sim::Uart16550::Sent &sent :
       sim::FindStandardPlatform(session.machine())->com2->Transmitted()) {
    if (sent.divisor == 0) unprogrammed.push_back((char)sent.byte);
  }
  EXPECT_THAT(Reports(unprogrammed), ElementsAreArray(first));
}

struct FailingConstructor {
  const char *name;
  std::function<void(ferncliff::MachineConfig &)> break_it;
  const char *glue_message;  // the module glue's status print
  const char *status;
};

class FailingConstructorTest : public ::testing::TestWithParam<FailingConstructor> {};

// A failing constructor is reported once by the glue, naming AutoGen, and
// never stops the ones after it.
TEST_P(FailingConstructorTest, IsReportedByTheGlueAndTheSequenceGoesOn) {
  ferncliff::MachineConfig config = Machine();
  GetParam().break_it(config);
  ferncliff::BootSession session(config);
  session.Run();
  std::string text = session.UartText(0x3F8);
  std::string expected =
      std::string("\n") + GetParam().glue_message + " (Status = " + GetParam().status + ")\n";
  size_t glue_assertions = 0;
  for (const auto &assertion : session.Assertions()) {
    if (assertion.file == "AutoGen") {
      glue_assertions++;
      EXPECT_EQ(assertion.expression, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
    }
  }
  EXPECT_EQ(glue_assertions, 1u);
  EXPECT_THAT(text, HasSubstr(expected));
  // The last constructor still ran: it looks SMM Base2 up.
  bool last_ran = false;
  for (const sim::Event *call : session.machine().Trace().Calls("LocateProtocol")) {
    if (call->detail == "gEfiSmmBase2ProtocolGuid") last_ran = true;
  }
  EXPECT_TRUE(last_ran);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailingConstructorTest,
    ::testing::Values(FailingConstructor{"CsrAccess5", [](auto &c) { c.csr_access = false; },
                                         "ASSERT_EFI_ERROR", "Not Found"},
                      FailingConstructor{"SysHostPointer9",
                                         [](auto &c) { c.static_pointer_table_hob = false; },
                                         "ASSERT_RETURN_ERROR", "Not Found"},
                      FailingConstructor{"SystemInfo10", [](auto &c) { c.system_info = false; },
                                         "ASSERT_EFI_ERROR", "Not Found"},
                      FailingConstructor{"Interconnect11",
                                         [](auto &c) { c.interconnect_hobs[1] = false; },
                                         "ASSERT_EFI_ERROR", "Not Found"},
                      FailingConstructor{"RasRcData12", [](auto &c) { c.ras_config_hob = false; },
                                         "ASSERT_EFI_ERROR", "Not Found"},
                      FailingConstructor{"MemoryMap13", [](auto &c) { c.memory_map_hob = false; },
                                         "ASSERT_RETURN_ERROR", "Not Found"}),
    [](const auto &info) { return std::string(info.param.name); });

struct DestructorCase {
  const char *name;
  std::function<void(ferncliff::MachineConfig &)> change;
  EFI_STATUS status;
  bool protocol_stays;
};

class DestructorTest : public ::testing::TestWithParam<DestructorCase> {};

TEST_P(DestructorTest, RemovesTheDebugMaskProtocolOnlyAfterAFailedEntry) {
  ferncliff::MachineConfig config = Machine();
  GetParam().change(config);
  ferncliff::BootSession session(config);
  session.Run();
  EXPECT_EQ(session.entry_status(), GetParam().status);
  sim::Machine &m = session.machine();
  EXPECT_EQ(m.HasProtocol(m.ImageHandle(), sim::kDebugMaskProtocolGuid), GetParam().protocol_stays);
  EXPECT_EQ(m.Trace().CountCalls("UninstallMultipleProtocolInterfaces"),
            GetParam().protocol_stays ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DestructorTest,
    ::testing::Values(
        DestructorCase{"Armed", [](auto &) {}, EFI_SUCCESS, true},
        DestructorCase{"NotArmedNoPmem", [](auto &c) { c.memory_map[108] = 0; }, EFI_SUCCESS, true},
        DestructorCase{"NotArmedIntegrity", [](auto &c) { c.syshost[66413] = 1; }, EFI_SUCCESS,
                       true},
        DestructorCase{"NoSysHost", [](auto &c) { c.static_pointer_table_hob = false; },
                       EFI_LOAD_ERROR, false},
        DestructorCase{"NoMemoryMap", [](auto &c) { c.memory_map_address_zero = true; },
                       EFI_LOAD_ERROR, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
