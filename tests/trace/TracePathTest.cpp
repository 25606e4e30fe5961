// Tests of the simulated trace device: configuration cycles follow the
// bridges' bus numbers, the endpoint's BARs size like hardware, and the
// window answers only while every function on the path decodes it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "kit/IoLib.h"
#include "sim/TracePath.h"
#include "tests/support/SimTest.h"

namespace {

// Configuration dword 0 holds the device id in its upper 16 bits and the vendor id in the lower
// ones, so one 32-bit read can be compared with this value.
constexpr uint32_t kEndpointId =
    (uint32_t)sim::TraceEndpoint::kDeviceId << 16 | sim::TraceEndpoint::kVendorId;
// The window lies 0xC00000 above the endpoint's BAR0: with BAR0 at 0x94000000 it starts at
// 0x94C00000, and it moves when BAR0 moves.
constexpr UINTN kWindow = 0x94C00000;

// Reads the id dword of function 0. 0xFFFFFFFF means that no function answered, either because
// nothing sits there or because no bridge forwards the bus number.
UINT32 ReadId(UINTN Bus, UINTN Device) { return PciRead32(PCI_LIB_ADDRESS(Bus, Device, 0, 0)); }

using TracePathTest = test::SimTest;

// Numbers the path from the top down, one bridge at a time, and probes after each step. The order
// matters: the second bridge can be written only once the root port forwards the bus it sits on.
TEST_F(TracePathTest, ConfigurationCyclesFollowTheBusNumbers) {
  sim::TracePath &path = sim::AddTracePath(m());
  EXPECT_EQ(ReadId(1, 0), 0xFFFFFFFFu) << "a root port without bus numbers forwards nothing";
  EXPECT_EQ(ReadId(2, 0), 0xFFFFFFFFu);

  // Offset 0x18 packs primary, secondary and subordinate bus from the low byte up. 0x00050400 is
  // primary 0, secondary 4, subordinate 5, so cycles for buses 4 and 5 now pass the root port at
  // device 14.
  PciWrite32(PCI_LIB_ADDRESS(0, 14, 0, 0x18), 0x00050400);
  EXPECT_NE(ReadId(4, 0), 0xFFFFFFFFu) << "the bridge answers on the root port's secondary bus";
  EXPECT_EQ(ReadId(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ReadId(5, 0), 0xFFFFFFFFu) << "the bridge below has no bus numbers yet";

  // The bridge is addressed as bus 4 now. 0x00050504 gives it primary 4 and makes bus 5 both
  // secondary and subordinate, which puts the endpoint on bus 5.
  PciWrite32(PCI_LIB_ADDRESS(4, 0, 0, 0x18), 0x00050504);
  EXPECT_EQ(ReadId(5, 0), kEndpointId);
  EXPECT_EQ(path.bridge.SecondaryBus(), 5);

  // Clearing the root port alone cuts off everything below it, although the bridge still holds its
  // own bus numbers.
  PciWrite32(PCI_LIB_ADDRESS(0, 14, 0, 0x18), 0);
  EXPECT_EQ(ReadId(5, 0), 0xFFFFFFFFu);
}

// With numbers given at the start, the bridge answers on bus 1, which shows that the silence on
// bus 2 comes from the missing endpoint and not from the routing.
TEST_F(TracePathTest, AbsentEndpointReadsAllOnes) {
  sim::TracePathOptions options;
  options.endpoint_present = false;
  options.bus_numbers_given = true;
  sim::TracePath &path = sim::AddTracePath(m(), options);
  EXPECT_EQ(path.endpoint, nullptr);
  EXPECT_NE(ReadId(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ReadId(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead32(kWindow), 0xFFFFFFFFu);
}

// An agent that numbered the path its own way: the bridge follows the root
// port's secondary bus and the window still answers.
TEST_F(TracePathTest, GivenBusNumbersOfAnotherAgentRouteToTheEndpoint) {
  sim::TracePathOptions options;
  options.bus_numbers_given = true;
  // Primary 0, secondary 5, subordinate 6. The bridge's expected 0x00060605 is derived from it:
  // primary 5 is the root port's secondary bus, and 6 is both its secondary and subordinate bus.
  options.given_bus_numbers = 0x00060500;
  sim::TracePath &path = sim::AddTracePath(m(), options);
  EXPECT_EQ(path.bridge.Raw(sim::PCI_BRIDGE_BUS_NUMBERS, 32), 0x00060605u);
  EXPECT_NE(ReadId(5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ReadId(6, 0), 0x7E571F0Cu);
  // Bus 2 lies outside the forwarded range 5 to 6, so the endpoint must not show up there as well.
  EXPECT_EQ(ReadId(2, 0), 0xFFFFFFFFu);
  EXPECT_NE(MmioRead32(kWindow), 0xFFFFFFFFu);
}

// One write to a BAR and the value read back. The sizes are for BAR0 to BAR2 in order, with 0 for
// a BAR that is not implemented, and bar is the configuration offset 0x10, 0x14 or 0x18.
struct BarCase {
  const char *name;
  std::array<uint32_t, 3> sizes;
  uint16_t bar;
  uint32_t written;
  uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const BarCase &c, std::ostream *os) { *os << c.name; }

class EndpointBar : public test::SimTest, public testing::WithParamInterface<BarCase> {};

// The bus numbers are given so that the endpoint is reachable on bus 2 at once, and the BAR is the
// one register the test itself writes.
TEST_P(EndpointBar, ReadsBackWhatTheSizeAllows) {
  sim::TracePathOptions options;
  options.bus_numbers_given = true;
  options.bar_sizes = GetParam().sizes;
  sim::AddTracePath(m(), options);
  PciWrite32(PCI_LIB_ADDRESS(2, 0, 0, GetParam().bar), GetParam().written);
  EXPECT_EQ(PciRead32(PCI_LIB_ADDRESS(2, 0, 0, GetParam().bar)), GetParam().expected);
}

// An implemented BAR keeps the written bits at and above its size: 16 MiB leaves the mask
// 0xFF000000, so 0x94C0000F reads back as 0x94000000, and a size of 0x1000 turns all ones into
// 0xFFFFF000. A BAR of size 0 reads 0 whatever is written.
const BarCase kBarCases[] = {
    {"Bar0AllOnesReadsSixteenMebibyteMask", {16u << 20, 0, 0}, 0x10, 0xFFFFFFFF, 0xFF000000},
    {"Bar0KeepsAnAlignedAddress", {16u << 20, 0, 0}, 0x10, 0x94000000, 0x94000000},
    {"Bar0DropsAddressBitsBelowItsSize", {16u << 20, 0, 0}, 0x10, 0x94C0000F, 0x94000000},
    {"UnimplementedBar1ReadsZero", {16u << 20, 0, 0}, 0x14, 0xFFFFFFFF, 0},
    {"UnimplementedBar2ReadsZero", {16u << 20, 0, 0}, 0x18, 0xFFFFFFFF, 0},
    {"ImplementedBar1AllOnesReadsItsMask", {16u << 20, 0x1000, 0}, 0x14, 0xFFFFFFFF, 0xFFFFF000},
};

// The case name becomes part of the test name, so it must be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sizing, EndpointBar, testing::ValuesIn(kBarCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One register of an enumerated path undone; the window must go away.
struct DecodeCase {
  const char *name;
  // Applied after the path is set up. It is a plain function pointer, so the lambdas in the table
  // cannot capture anything and get the path as their argument.
  void (*change)(sim::TracePath &path);
  bool answers;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class WindowDecode : public test::SimTest, public testing::WithParamInterface<DecodeCase> {};

// Checks both directions, since a window that ignores reads could still take writes. The position
// is read back through the object itself, which works even when the path is closed.
TEST_P(WindowDecode, AnswersOnlyWhileTheWholePathDecodes) {
  sim::TracePathOptions options;
  options.bus_numbers_given = true;
  sim::TracePath &path = sim::AddTracePath(m(), options);
  GetParam().change(path);
  if (GetParam().answers) {
    EXPECT_EQ(MmioRead32(kWindow), sim::TraceWindowMemory::kDefaultHeader);
    // Offset 4 is the position register. The value must arrive when the path decodes and be
    // dropped when it does not, leaving the position at its initial 0.
    MmioWrite32(kWindow + 4, 0x1234);
    EXPECT_EQ(path.window.Position(), 0x1234u);
  } else {
    EXPECT_EQ(MmioRead32(kWindow), 0xFFFFFFFFu);
    MmioWrite32(kWindow + 4, 0x1234);
    EXPECT_EQ(path.window.Position(), 0u);
  }
}

// Each change breaks a single link, so every function on the path is shown to matter. Offset 0x20
// holds the memory base in its low half and the limit in its high half: 0x0000FFF0 has its base
// above its limit and is closed, while 0x94B09400 covers 0x94000000 to 0x94BFFFFF and ends just
// below the trace window.
const DecodeCase kDecodeCases[] = {
    {"EnumeratedPath", [](sim::TracePath &) {}, true},
    {"EndpointMemoryDecodeOff", [](sim::TracePath &p) { p.endpoint->SetRaw(0x04, 16, 0); }, false},
    {"EndpointBar0Unset", [](sim::TracePath &p) { p.endpoint->SetRaw(0x10, 32, 0); }, false},
    {"EndpointBar0OutsideBridgeWindows",
     [](sim::TracePath &p) { p.endpoint->SetRaw(0x10, 32, 0x95000000); }, false},
    {"RootPortMemoryDecodeOff", [](sim::TracePath &p) { p.root_port.SetRaw(0x04, 16, 0); }, false},
    {"RootPortMemoryWindowClosed",
     [](sim::TracePath &p) { p.root_port.SetRaw(0x20, 32, 0x0000FFF0); }, false},
    {"RootPortWithoutBusNumbers", [](sim::TracePath &p) { p.root_port.SetRaw(0x18, 32, 0); },
     false},
    {"BridgeMemoryDecodeOff", [](sim::TracePath &p) { p.bridge.SetRaw(0x04, 16, 0); }, false},
    {"BridgeMemoryWindowBelowTraceWindow",
     [](sim::TracePath &p) { p.bridge.SetRaw(0x20, 32, 0x94B09400); }, false},
    {"BridgeWithoutBusNumbers", [](sim::TracePath &p) { p.bridge.SetRaw(0x18, 32, 0); }, false},
    {"EndpointMovedWithItsWindows",
     [](sim::TracePath &p) {
       // Here the path stays consistent: 0xA0F0A000 opens both bridges for 0xA0000000 to
       // 0xA0FFFFFF, which contains the moved BAR0. The old address must fall silent all the same.
       p.endpoint->SetRaw(0x10, 32, 0xA0000000);
       p.root_port.SetRaw(0x20, 32, 0xA0F0A000);
       p.bridge.SetRaw(0x20, 32, 0xA0F0A000);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Path, WindowDecode, testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the last decode case: the same three registers are changed, and the window is
// now looked for at its new place.
TEST_F(TracePathTest, MovedEndpointAnswersAtItsNewAddress) {
  sim::TracePathOptions options;
  options.bus_numbers_given = true;
  sim::TracePath &path = sim::AddTracePath(m(), options);
  path.endpoint->SetRaw(0x10, 32, 0xA0000000);
  path.root_port.SetRaw(0x20, 32, 0xA0F0A000);
  path.bridge.SetRaw(0x20, 32, 0xA0F0A000);
  // The new BAR0 plus the fixed distance: 0xA0000000 + 0xC00000.
  EXPECT_EQ(path.WindowBase(), 0xA0C00000u);
  EXPECT_EQ(MmioRead32(0xA0C00000), sim::TraceWindowMemory::kDefaultHeader);
}

// MSR 0x1B is the local APIC base. Bit 8 marks the boot processor and bit 11 enables the APIC, so
// the two values differ in bit 8 alone: 0x900 against 0x800.
TEST_F(TracePathTest, ApicBaseCarriesTheChosenProcessor) {
  sim::TracePathOptions options;
  sim::AddTracePath(m(), options);
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00900u);
  sim::SetBootProcessor(m(), false);
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00800u);
}

TEST_F(TracePathTest, DecoderReturnsDescrambledTextUpToThePosition) {
  sim::TracePath &path = sim::AddTracePath(m());
  const std::string text = "log";
  for (uint32_t i = 0; i < text.size(); i++) {
    // Text is stored XORed with 0x5A, and the decoder has to reverse that.
    path.window.Write(sim::TraceWindowMemory::kTextOffset + i, 8, (uint8_t)text[i] ^ 0x5A);
  }
  // A fourth byte right behind the text. With the position at 3 it must not appear in the result,
  // so the position and not the stored content sets the end.
  path.window.Write(sim::TraceWindowMemory::kTextOffset + 3, 8, 'x' ^ 0x5A);
  path.window.SetPosition(3);
  EXPECT_EQ(sim::TraceWindowText(path.window), "log");
  // 0x500000 is larger than the text area of 0x3FFFF0 bytes; the decoder has to cut the length
  // down to the area.
  path.window.SetPosition(0x500000);
  EXPECT_EQ(sim::TraceWindowText(path.window).size(), 0x3FFFF0u)
      << "a position past the text area counts as full";
}

}  // namespace
