// Tests of the register-base lookup: the configured empty device list, and
// a non-empty one leading through real bridges to a PCI UART.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "debug/serial/SerialPortInternal.h"
#include "tests/serial/SerialFixture.h"

namespace {

using Lines = std::vector<std::string>;
using sim::PCI_BAR0;
using sim::PCI_BRIDGE_BUS_NUMBERS;
using sim::PCI_BRIDGE_IO_BASE_LIMIT;
using sim::PCI_BRIDGE_MEMORY_BASE_LIMIT;
using sim::PCI_COMMAND;

constexpr uint16_t kPmControl = 0x44;
constexpr uint16_t kBridgePmControl = 0x50;
constexpr uint16_t kPmD3 = 0x0003;
constexpr uint16_t kPmeStatus = 0x8000;

// A PCI serial controller. Each BAR keeps its read-only type bits and takes
// only its address bits; unimplemented BARs read 0. Its power-management
// control register has the PME status bit that writing 1 clears.
class PciUart : public sim::PciFunction {
 public:
  struct Bar {
    uint32_t address_bits;
    uint32_t type_bits;
  };
  static constexpr Bar kNone{0, 0};
  static constexpr Bar kMemory{0xFFFFF000, 0x0};    // 4 KiB, 32-bit
  static constexpr Bar kMemory64{0xFFFFF000, 0x4};  // 4 KiB, 64-bit: the next BAR is its upper half
  static constexpr Bar kUpperHalf{0xFFFFFFFF, 0x0};
  static constexpr Bar kIo{0xFFFFFFF8, 0x1};  // 8 ports
  using Bars = std::array<Bar, 6>;
  static constexpr Bars kMemoryThenIo{kMemory, kIo, kNone, kNone, kNone, kNone};
  static constexpr Bars kMemoryOnly{kMemory, kMemory, kNone, kNone, kNone, kNone};
  static constexpr Bars kMemory64ThenIo{kMemory64, kUpperHalf, kIo, kNone, kNone, kNone};

  static constexpr uint16_t Offset(unsigned bar) { return (uint16_t)(PCI_BAR0 + 4 * bar); }

  explicit PciUart(const Bars &bars) : PciFunction(0xFE1C, 0x0002), bars_(bars) {
    SetRaw(0x0A, 16, 0x0700);  // serial controller
    for (unsigned i = 0; i < bars_.size(); i++) SetRaw(Offset(i), 32, bars_[i].type_bits);
  }
  void ConfigWrite(uint16_t offset, unsigned bits, uint32_t value) override {
    if (offset >= Offset(0) && offset < Offset(6)) {
      const Bar &bar = bars_[(offset - PCI_BAR0) / 4];
      SetRaw(offset, 32, (value & bar.address_bits) | bar.type_bits);
    } else if (offset == kPmControl) {
      uint16_t old = (uint16_t)Raw(offset, 16);
      uint16_t now = (uint16_t)((old & ~kPmD3) | (value & kPmD3));
      if (value & kPmeStatus) now &= (uint16_t)~kPmeStatus;
      SetRaw(offset, 16, now);
    } else {
      PciFunction::ConfigWrite(offset, bits, value);
    }
  }

 private:
  Bars bars_;
};

// Bus 0 --- bridge 0:1C.0 --- bus 1 [--- bridge 1:00.0 --- bus 2] --- UART
// at device 0 of the last bus. Bus numbers, windows and BARs as a test
// wants them; every command register starts with decoding off.
class PciUartLookup : public test::SerialTest {
 public:
  static constexpr uint8_t kRootDevice = 0x1C;

  void Build(bool second_bridge = false, const PciUart::Bars &bars = PciUart::kMemoryThenIo) {
    root = &m().Pci().Add<sim::PciBridge>(kRootDevice, 0, 0xFE1C, 0x0003);
    SetBusNumbers(*root, 0, 1, second_bridge ? 2 : 1);
    SetIoWindow(*root, 0x0000, 0x1FFF);
    SetMemoryWindow(*root, 0xFE000000, 0xFE1FFFFF);
    sim::PciBus *last = &root->Bus();
    list = {{kRootDevice, 0, 0}};
    if (second_bridge) {
      inner = &root->Bus().Add<sim::PciBridge>(0, 0, 0xFE1C, 0x0003);
      SetBusNumbers(*inner, 1, 2, 2);
      SetIoWindow(*inner, 0x0000, 0x0FFF);
      SetMemoryWindow(*inner, 0xFE000000, 0xFE0FFFFF);
      last = &inner->Bus();
      list.push_back({0, 0, 0});
    }
    uart = &last->Add<PciUart>(0, 0, bars);
    list.push_back({0, 0, kPmControl});
    list.push_back({PCI_UART_DEVICE_LIST_END, 0xFF, 0});
  }
  static void SetBusNumbers(sim::PciBridge &bridge, uint8_t primary, uint8_t secondary,
                            uint8_t subordinate) {
    bridge.SetRaw(PCI_BRIDGE_BUS_NUMBERS, 32, primary | secondary << 8 | subordinate << 16);
  }
  static void SetIoWindow(sim::PciBridge &bridge, uint32_t base, uint32_t limit) {
    bridge.SetRaw(PCI_BRIDGE_IO_BASE_LIMIT, 16, (base >> 8 & 0xF0) | (limit >> 8 & 0xF0) << 8);
  }
  static void SetMemoryWindow(sim::PciBridge &bridge, uint32_t base, uint32_t limit) {
    bridge.SetRaw(PCI_BRIDGE_MEMORY_BASE_LIMIT, 32, (base >> 16 & 0xFFF0) | (limit & 0xFFF00000));
  }

  UINTN Lookup(BOOLEAN use_mmio = FALSE) {
    UINTN base = 0xDEAD;
    m().Run([&] { base = GetUartRegisterBaseFrom(list.data(), use_mmio); });
    return base;
  }
  size_t IndexOf(const std::string &line) {
    Lines lines = Accesses();
    return (size_t)(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  bool AnyWriteAt(uint16_t offset) {
    for (const sim::Event &event : m().Trace().Events()) {
      if (event.kind == sim::EventKind::CfgWrite && event.offset == offset) return true;
    }
    return false;
  }

  // A UART at 0:0.0, the device and function the path's last entry names.
  void AddUartOnBus0() { m().Pci().Add<PciUart>(0, 0, PciUart::kMemoryThenIo); }

  sim::PciBridge *root = nullptr;
  sim::PciBridge *inner = nullptr;
  PciUart *uart = nullptr;
  std::vector<PCI_UART_DEVICE_INFO> list;
};

TEST_F(PciUartLookup, ConfiguredEmptyListIsTheFixedBaseWithoutAnyAccess) {
  UINTN base = 0;
  m().Run([&] { base = GetUartRegisterBase(); });
  EXPECT_EQ(base, 0x3F8u);
  list = {{PCI_UART_DEVICE_LIST_END, 0xFF, 0}};
  EXPECT_EQ(Lookup(FALSE), 0x3F8u);
  EXPECT_EQ(Lookup(TRUE), 0x3F8u);
  EXPECT_EQ(m().Trace().Size(), 0u);
}

// The last entry alone: the UART on bus 0, with no window to lie inside.
TEST_F(PciUartLookup, UartDirectlyOnBus0NeedsNoBridge) {
  uart = &m().Pci().Add<PciUart>(0x1F, 0, PciUart::kMemoryThenIo);
  uart->SetRaw(kPmControl, 16, kPmD3);
  list = {{0x1F, 0, kPmControl}, {PCI_UART_DEVICE_LIST_END, 0xFF, 0}};

  EXPECT_EQ(Lookup(), 0x3F8u);

  EXPECT_EQ(uart->Raw(PciUart::Offset(1), 32), 0x3F9u);
  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
  EXPECT_EQ(uart->Raw(kPmControl, 16) & kPmD3, 0u);
  EXPECT_EQ(Accesses().back(), "io-w 0x3fa 8 0x1");
}

TEST_F(PciUartLookup, UnassignedIoBarGetsTheRegisterBaseAndThePathIsEnabled) {
  Build();

  EXPECT_EQ(Lookup(), 0x3F8u);

  EXPECT_EQ(uart->Raw(PciUart::Offset(1), 32), 0x3F9u);
  EXPECT_EQ(uart->Raw(PCI_BAR0, 32), 0u);  // the memory BAR before it is not taken
  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
  EXPECT_EQ(root->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
  // Already in D0: no FIFO restore.
  EXPECT_EQ(IndexOf("io-w 0x3fa 8 0x1"), Accesses().size());
}

TEST_F(PciUartLookup, AssignedIoBarIsKept) {
  Build();
  uart->SetRaw(PciUart::Offset(1), 32, 0x0E01);

  EXPECT_EQ(Lookup(), 0xE00u);

  EXPECT_FALSE(AnyWriteAt(PciUart::Offset(1)));
  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
}

TEST_F(PciUartLookup, UartInD3IsWokenAndItsFifosRestoredOnceTheBridgeDecodes) {
  Build();
  uart->SetRaw(kPmControl, 16, kPmeStatus | kPmD3);

  EXPECT_EQ(Lookup(), 0x3F8u);

  EXPECT_EQ(uart->Raw(kPmControl, 16) & kPmD3, 0u);
  // A pending wake event is not the lookup's to clear.
  EXPECT_EQ(uart->Raw(kPmControl, 16) & kPmeStatus, kPmeStatus);
  size_t fcr = IndexOf("io-w 0x3fa 8 0x1");  // FIFO control 0x07 masked by 0x21
  ASSERT_LT(fcr, Accesses().size());
  EXPECT_GT(fcr, IndexOf("cfg-w 0x0 0x1c 0x0 0x4 16 0x1"));  // the bridge's I/O decode
  EXPECT_EQ(Accesses().back(), "io-w 0x3fa 8 0x1");
}

TEST_F(PciUartLookup, MemoryBarInsideTheMemoryWindowForRegistersInMemorySpace) {
  Build();
  uart->SetRaw(PCI_BAR0, 32, 0xFE001000);

  EXPECT_EQ(Lookup(TRUE), 0xFE001000u);

  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_MEMORY_SPACE, sim::PCI_COMMAND_MEMORY_SPACE);
  EXPECT_EQ(root->Command() & sim::PCI_COMMAND_MEMORY_SPACE, sim::PCI_COMMAND_MEMORY_SPACE);
  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_IO_SPACE, 0);
}

TEST_F(PciUartLookup, UpperHalfOfA64BitBarIsNotTakenForAnIoBar) {
  Build(false, PciUart::kMemory64ThenIo);
  uart->SetRaw(PciUart::Offset(1), 32, 0x1);  // memory above 4 GiB: an odd upper half

  EXPECT_EQ(Lookup(), 0x3F8u);

  EXPECT_EQ(uart->Raw(PciUart::Offset(2), 32), 0x3F9u);
  EXPECT_EQ(uart->Raw(PciUart::Offset(1), 32), 0x1u);
}

// Decoding is turned on at the UART first, then down the bridges from bus
// 0, and a bridge found in D3 is woken like the UART.
TEST_F(PciUartLookup, NestedBridgesAreAllEnabledAndWokenAfterTheUart) {
  Build(/*second_bridge=*/true);
  for (size_t bridge = 0; bridge < 2; bridge++)
    list[bridge].PowerManagementControl = kBridgePmControl;
  root->SetRaw(kBridgePmControl, 16, kPmD3);
  inner->SetRaw(kBridgePmControl, 16, kPmD3);

  EXPECT_EQ(Lookup(), 0x3F8u);

  for (sim::PciFunction *function :
       {(sim::PciFunction *)root, (sim::PciFunction *)inner, (sim::PciFunction *)uart}) {
    EXPECT_EQ(function->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
  }
  EXPECT_EQ(root->Raw(kBridgePmControl, 16) & kPmD3, 0u);
  EXPECT_EQ(inner->Raw(kBridgePmControl, 16) & kPmD3, 0u);
  size_t at_uart = IndexOf("cfg-w 0x2 0x0 0x0 0x4 16 0x1");
  size_t at_root = IndexOf("cfg-w 0x0 0x1c 0x0 0x4 16 0x1");
  size_t at_inner = IndexOf("cfg-w 0x1 0x0 0x0 0x4 16 0x1");
  ASSERT_LT(at_inner, Accesses().size());
  EXPECT_LT(at_uart, at_root);
  EXPECT_LT(at_root, at_inner);
}

// Paths the lookup refuses: 0, and no function's decoding is touched.
struct RefusedCase {
  const char *name;
  bool second_bridge;
  PciUart::Bars bars;
  std::function<void(PciUartLookup &)> arrange;
  friend std::ostream &operator<<(std::ostream &os, const RefusedCase &c) { return os << c.name; }
};

class PciUartRefused : public PciUartLookup, public testing::WithParamInterface<RefusedCase> {};

TEST_P(PciUartRefused, GivesZeroAndEnablesNothing) {
  Build(GetParam().second_bridge, GetParam().bars);
  GetParam().arrange(*this);

  EXPECT_EQ(Lookup(), 0u);

  EXPECT_FALSE(AnyWriteAt(PCI_COMMAND));
}

const RefusedCase kRefusedCases[] = {
    {"BridgeWithoutBusNumbers", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetBusNumbers(*t.root, 0, 0, 0); }},
    // Bus 0 itself has a UART where the path would end if a secondary bus
    // of 0 were followed.
    {"BridgeWithoutBusNumbersAboveAUartOnBus0", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) {
       t.SetBusNumbers(*t.root, 0, 0, 0);
       t.AddUartOnBus0();
     }},
    // The UART on the secondary bus still answers: only the lookup's test
    // refuses. Each of the three reads the subordinate number from its own
    // bits: one bit too low and 2 reads as 4, 0x7F as 0xFF.
    {"SecondaryAboveSubordinate", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetBusNumbers(*t.root, 0, 1, 0); }},
    {"SecondaryJustAboveSubordinate", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetBusNumbers(*t.root, 0, 3, 2); }},
    {"SecondaryAboveSubordinateHighBuses", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetBusNumbers(*t.root, 0, 0xFF, 0x7F); }},
    {"InnerSecondaryAboveSubordinate", true, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) {
       t.SetBusNumbers(*t.root, 0, 0x21, 0x30);
       t.SetBusNumbers(*t.inner, 0x21, 0x30, 0x2F);
     }},
    {"EmptyIoWindow", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetIoWindow(*t.root, 0x2000, 0x1FFF); }},
    {"BarOutsideTheWindow", false, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.uart->SetRaw(PciUart::Offset(1), 32, 0x3001); }},
    {"NoIoBar", false, PciUart::kMemoryOnly, [](PciUartLookup &) {}},
    // The BAR lies inside the inner window, which reaches past the outer.
    {"InnerWindowOutsideTheOuter", true, PciUart::kMemoryThenIo,
     [](PciUartLookup &t) { t.SetIoWindow(*t.inner, 0x0000, 0x2FFF); }},
};

INSTANTIATE_TEST_SUITE_P(Table, PciUartRefused, testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Bus numbers the lookup follows: any secondary from 1 up to its
// subordinate, above 127 as well, on every bridge of the path.
struct BusNumbersCase {
  const char *name;
  bool second_bridge;
  uint8_t root_secondary, root_subordinate, inner_secondary, inner_subordinate;
  friend std::ostream &operator<<(std::ostream &os, const BusNumbersCase &c) {
    return os << c.name;
  }
};

class PciUartBusNumbers : public PciUartLookup,
                          public testing::WithParamInterface<BusNumbersCase> {};

TEST_P(PciUartBusNumbers, AreFollowedToTheUart) {
  const BusNumbersCase &c = GetParam();
  Build(c.second_bridge);
  SetBusNumbers(*root, 0, c.root_secondary, c.root_subordinate);
  if (c.second_bridge)
    SetBusNumbers(*inner, c.root_secondary, c.inner_secondary, c.inner_subordinate);

  EXPECT_EQ(Lookup(), 0x3F8u);

  EXPECT_EQ(uart->Raw(PciUart::Offset(1), 32), 0x3F9u);
  EXPECT_EQ(uart->Command() & sim::PCI_COMMAND_IO_SPACE, sim::PCI_COMMAND_IO_SPACE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PciUartBusNumbers,
    testing::Values(BusNumbersCase{"SecondaryEqualsSubordinate", false, 2, 2, 0, 0},
                    BusNumbersCase{"SubordinateAboveSecondary", false, 3, 9, 0, 0},
                    BusNumbersCase{"Above127", false, 0x80, 0x80, 0, 0},
                    BusNumbersCase{"Above127WithRoomBelow", false, 0x90, 0xA0, 0, 0},
                    BusNumbersCase{"NestedAbove127", true, 0x81, 0x82, 0x82, 0x82},
                    BusNumbersCase{"NestedAtTheTop", true, 0xFE, 0xFF, 0xFF, 0xFF}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
