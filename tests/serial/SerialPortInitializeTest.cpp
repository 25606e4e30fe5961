// Tests of SerialPortInitialize: the access sequence, the CMOS baud select,
// the test that leaves an already configured port alone, and ports that
// are absent or never finish transmitting.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "debug/serial/SerialPortInternal.h"
#include "debug/serial/SerialPortLib.h"
#include "sim/Format.h"
#include "tests/serial/SerialFixture.h"

namespace {

using Lines = std::vector<std::string>;

class SerialPortInitializeTest : public test::SerialTest {
 protected:
  RETURN_STATUS Initialize() {
    RETURN_STATUS status = EFI_LOAD_ERROR;
    sim::RunResult run = m().Run([&] { status = SerialPortInitialize(); });
    EXPECT_FALSE(run.halted) << run.halt_reason;
    return status;
  }
};

TEST_F(SerialPortInitializeTest, ProgramsAFreshPortAndOnlyChecksAConfiguredOne) {
  sio.SetActivate(sim::SuperIo::kSerialA, 1);
  sio.SetActivate(sim::SuperIo::kSerialB, 1);
  AttachSuperIo();
  AttachCmos();
  AttachUarts();
  Initialised(com2);

  EXPECT_EQ(Initialize(), EFI_SUCCESS);

  const Lines expected = {
      // Super I/O: both serial devices already active.
      "io-w 0x4e 8 0x7",
      "io-w 0x4f 8 0x3",
      "io-w 0x4e 8 0x30",
      "io-r 0x4f 8 0x1",
      "io-w 0x4e 8 0x7",
      "io-w 0x4f 8 0x2",
      "io-w 0x4e 8 0x30",
      "io-r 0x4f 8 0x1",
      // Baud select, read once for both ports.
      "io-w 0x70 8 0x6f",
      "io-r 0x71 8 0x0",
      // 0x3F8 at power-on: LCR 0, divisor 0.
      "io-r 0x3fb 8 0x0",   // LCR compared
      "io-r 0x3fb 8 0x0",   // LCR for setting DLAB
      "io-w 0x3fb 8 0x80",  // DLAB set
      "io-r 0x3f9 8 0x0",   // DLM
      "io-r 0x3f8 8 0x0",   // DLL
      "io-r 0x3fb 8 0x80",  // LCR for clearing DLAB
      "io-w 0x3fb 8 0x0",   // DLAB clear
      "io-r 0x3fd 8 0x60",  // LSR: THRE and TEMT
      "io-w 0x3fb 8 0x80",  // LCR = DLAB
      "io-w 0x3f9 8 0x0",   // DLM
      "io-w 0x3f8 8 0x1",   // DLL: 115200
      "io-w 0x3fb 8 0x3",   // LCR: 8N1, DLAB clear
      "io-w 0x3fa 8 0x0",   // FCR
      "io-w 0x3fa 8 0x1",   // FCR: FIFOs on, not cleared
      "io-w 0x3f9 8 0x0",   // IER
      "io-w 0x3fc 8 0x0",   // MCR
      // 0x2F8 already at 8N1 and divisor 1: the check alone.
      "io-r 0x2fb 8 0x3",
      "io-r 0x2fb 8 0x3",
      "io-w 0x2fb 8 0x83",
      "io-r 0x2f9 8 0x0",
      "io-r 0x2f8 8 0x1",
      "io-r 0x2fb 8 0x83",
      "io-w 0x2fb 8 0x3",
  };
  EXPECT_EQ(Accesses(), expected);
  EXPECT_TRUE(m().Trace().Calls().empty());
}

struct BaudCase {
  uint8_t cmos;
  uint16_t divisor;
  friend std::ostream &operator<<(std::ostream &os, const BaudCase &c) {
    return os << "Cmos" << sim::Hex(c.cmos);
  }
};

class SerialBaudSelect : public SerialPortInitializeTest,
                         public testing::WithParamInterface<BaudCase> {};

TEST_P(SerialBaudSelect, OnlyBits2To1ChooseTheDivisorOfBothPorts) {
  cmos.Set(CMOS_BAUD_SELECT, GetParam().cmos);
  AttachCmos();
  AttachUarts();

  EXPECT_EQ(Initialize(), EFI_SUCCESS);

  for (sim::Uart16550 *uart : {&com1, &com2}) {
    SCOPED_TRACE(uart->base());
    EXPECT_EQ(uart->Divisor(), GetParam().divisor);
    EXPECT_EQ(uart->LineControl(), 0x03);
    EXPECT_TRUE(uart->FifoEnabled());
    EXPECT_EQ(uart->InterruptEnable(), 0);
    EXPECT_EQ(uart->ModemControl(), 0);
  }
  EXPECT_EQ(cmos.Reads(CMOS_BAUD_SELECT), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialBaudSelect,
                         testing::Values(BaudCase{0x00, 1},    // 115200
                                         BaudCase{0x02, 2},    // 57600
                                         BaudCase{0x04, 6},    // 19200
                                         BaudCase{0x06, 12},   // 9600
                                         BaudCase{0xF9, 1},    // other bits ignored
                                         BaudCase{0xFF, 12}),  // other bits ignored
                         [](const auto &info) { return "Cmos" + sim::Hex(info.param.cmos); });

// A port found as an earlier stage left it. IER and MCR are set to values
// the library would clear, so a reprogrammed port shows.
struct PortState {
  uint8_t lcr;
  uint16_t divisor;
};

struct SkipCase {
  const char *name;
  uint8_t cmos;
  PortState com1, com2;
  bool programs_com1, programs_com2;
  uint8_t lcr_after_com1;  // LCR left when the port is not reprogrammed
  friend std::ostream &operator<<(std::ostream &os, const SkipCase &c) { return os << c.name; }
};

class SerialSkipTest : public SerialPortInitializeTest,
                       public testing::WithParamInterface<SkipCase> {};

TEST_P(SerialSkipTest, LeavesAPortAloneOnlyWhenLineControlAndDivisorMatch) {
  const SkipCase &c = GetParam();
  cmos.Set(CMOS_BAUD_SELECT, c.cmos);
  AttachCmos();
  AttachUarts();
  struct {
    sim::Uart16550 &uart;
    PortState state;
    bool programs;
  } ports[] = {{com1, c.com1, c.programs_com1}, {com2, c.com2, c.programs_com2}};
  for (auto &port : ports) {
    port.uart.SetLineControl(port.state.lcr);
    port.uart.SetDivisor(port.state.divisor);
    port.uart.SetInterruptEnable(0x05);
    port.uart.SetModemControl(0x0B);
  }

  EXPECT_EQ(Initialize(), EFI_SUCCESS);

  for (auto &port : ports) {
    SCOPED_TRACE(port.uart.base());
    if (port.programs) {
      EXPECT_EQ(port.uart.LineControl(), 0x03);
      EXPECT_EQ(port.uart.InterruptEnable(), 0);
      EXPECT_EQ(port.uart.ModemControl(), 0);
      EXPECT_TRUE(port.uart.FifoEnabled());
    } else {
      EXPECT_EQ(port.uart.Divisor(), port.state.divisor);
      EXPECT_EQ(port.uart.InterruptEnable(), 0x05);
      EXPECT_EQ(port.uart.ModemControl(), 0x0B);
      EXPECT_FALSE(port.uart.FifoEnabled());
    }
  }
  if (!c.programs_com1) EXPECT_EQ(com1.LineControl(), c.lcr_after_com1);
}

const SkipCase kSkipCases[] = {
    {"BothConfiguredAreLeftAlone", 0x00, {0x03, 1}, {0x03, 1}, false, false, 0x03},
    {"Com1ConfiguredOnlyCom2Programmed", 0x00, {0x03, 1}, {0x00, 0}, false, true, 0x03},
    {"Com2ConfiguredOnlyCom1Programmed", 0x00, {0x00, 0}, {0x03, 1}, true, false, 0},
    // LCR bits 7:6 are no part of the comparison, and clearing DLAB keeps
    // the break bit (6) as found.
    {"BreakBitIsNotComparedAndKept", 0x00, {0x43, 1}, {0x03, 1}, false, false, 0x43},
    {"DlabFoundSetIsClearedWithoutReprogramming", 0x00, {0x83, 1}, {0x03, 1}, false, false, 0x03},
    {"OtherDivisorIsReprogrammed", 0x06, {0x03, 1}, {0x03, 12}, true, false, 0},
    {"OtherLineControlIsReprogrammed", 0x00, {0x07, 1}, {0x03, 1}, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialSkipTest, testing::ValuesIn(kSkipCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialPortInitializeTest, AbsentPortNeverHoldsTheWaitAndTheOtherIsProgrammed) {
  AttachCmos();
  AttachCom2();  // nothing at 0x3F8: all ones

  EXPECT_EQ(Initialize(), EFI_SUCCESS);

  Lines lsr;
  for (const std::string &line : Accesses()) {
    if (line.rfind("io-r 0x3fd ", 0) == 0) lsr.push_back(line);
  }
  EXPECT_EQ(lsr, Lines{"io-r 0x3fd 8 0xff"});
  EXPECT_EQ(com2.Divisor(), 1);
  EXPECT_EQ(com2.LineControl(), 0x03);
}

TEST_F(SerialPortInitializeTest, StuckPortIsProgrammedAfterTheWaitGivesUp) {
  AttachCmos();
  AttachUarts();
  com1.SetMode(sim::Uart16550::Mode::kStuck);
  com1.spin_limit = 2 * UART_POLL_LIMIT;  // a wait without bound halts the run
  m().Trace().enabled = false;

  EXPECT_EQ(Initialize(), EFI_SUCCESS);

  EXPECT_EQ(com1.LsrReads(), UART_POLL_LIMIT);
  EXPECT_EQ(com1.Divisor(), 1);
  EXPECT_EQ(com1.LineControl(), 0x03);
  EXPECT_EQ(com2.Divisor(), 1);
  EXPECT_EQ(com2.LineControl(), 0x03);
}

}  // namespace
