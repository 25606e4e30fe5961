// What tests read as the driver's debug text: COM1's output, from the UART
// of the standard platform or, with no UART attached, from the bus.
#include <Debug.h>

#include "debug/DebugConfig.h"
#include "tests/support/SimTest.h"

namespace {

class BareMachineTest : public test::SimTest {};

TEST_F(BareMachineTest, TextWrittenToAnAbsentCom1IsReadFromTheBusWithoutTheDivisor) {
  m().Run([&] {
    DebugLibConstructor(nullptr, m().SystemTable());  // writes DLL = 1 at 0x3F8 under DLAB
    DebugPrint(DEBUG_ERROR, "Status %a\n", "ok");
    DebugAssert("file.cpp", 3, "x != 0");
  });
  EXPECT_EQ(test::DebugText(m()), "Status ok\nASSERT [FerncliffMeasurement] file.cpp(3): x != 0\n");
  ASSERT_EQ(test::Assertions(m()).size(), 1u);
  EXPECT_EQ(test::Assertions(m())[0].file, "file.cpp");
  EXPECT_EQ(test::Assertions(m())[0].line, 3u);
}

class StandardPlatformTest : public test::PlatformTest {};

TEST_F(StandardPlatformTest, TextIsWhatCom1Transmitted) {
  m().Run([&] {
    DebugLibConstructor(nullptr, m().SystemTable());
    DebugPrint(DEBUG_INFO, "Socket %d\n", 2);
  });
  EXPECT_EQ(platform().com1->Text(), "Socket 2\n");
  EXPECT_EQ(test::DebugText(m()), "Socket 2\n");
  EXPECT_EQ(sim::TraceWindowText(platform().trace_path->window), "Socket 2\n");
}

}  // namespace
