// Tests of SerialPortWrite: chunking, the FIFO test and strict FIFO mode,
// the flush, and ports that are absent or never finish transmitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "debug/serial/SerialPortInternal.h"
#include "debug/serial/SerialPortLib.h"
#include "sim/Format.h"
#include "tests/serial/SerialFixture.h"

namespace {

using Lines = std::vector<std::string>;
using sim::Uart16550;

// The lengths matter: 40 characters split into chunks of 16, 16 and 8, and the 20 of kTwenty into
// 16 and 4, so both end in a short chunk.
const std::string kForty = "The quick brown fox jumps over the dog.\n";
const std::string kTwenty = "twenty bytes of text";

class SerialPortWriteTest : public test::SerialTest {
 protected:
  // Each test starts with both ports at 8N1, divisor 1 and FIFOs on. Nothing is attached here, so
  // a test decides for itself which ports the machine sees.
  void SetUp() override {
    SerialTest::SetUp();
    Initialised(com1);
    Initialised(com2);
  }
  UINTN Write(const std::string &text) { return Write((const UINT8 *)text.data(), text.size()); }
  // Runs the call inside the simulated machine. The result starts at 0xDEAD, so a run that stops
  // before the assignment cannot pass for a call that returned 0, a value several tests expect. A
  // halt is reported but does not end the test.
  UINTN Write(const UINT8 *buffer, UINTN count) {
    UINTN result = 0xDEAD;
    sim::RunResult run = m().Run([&] { result = SerialPortWrite(buffer, count); });
    EXPECT_FALSE(run.halted) << run.halt_reason;
    return result;
  }
  // Matches whole lines, value included, over the trace from its start. It needs tracing left on,
  // so the stuck-port tests use the counters of the UART instead.
  size_t Count(const std::string &line) {
    Lines lines = Accesses();
    return (size_t)std::count(lines.begin(), lines.end(), line);
  }
  size_t CountPrefix(const std::string &prefix) {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the line, and the comparison adds 1 or
    // 0. Callers end the prefix with a space so that it covers the complete port number.
    for (const std::string &line : Accesses()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(SerialPortWriteTest, FortyBytesGoToBothPortsInChunksOf16And16And8) {
  AttachHostBridge();
  AttachUarts();

  EXPECT_EQ(Write(kForty), 40u);

  // The host bridge byte is read once per call, ahead of the first chunk. The 0 read here does not
  // select strict mode, so no FCR write follows.
  Lines expected = {"cfg-r 0x0 0x0 0x0 0xfc 8 0x0"};
  size_t sent = 0;
  for (size_t chunk : {16, 16, 8}) {
    expected.push_back("io-r 0x3fa 8 0xc1");  // FIFO test at the register base
    expected.push_back("io-r 0x3fd 8 0x60");  // transmitter empty, 0x3F8
    expected.push_back("io-r 0x2fd 8 0x60");  // then 0x2F8
    // i restarts with each chunk while sent runs on through the text: the third chunk begins at
    // kForty[32]. Each byte goes to 0x3F8 and then 0x2F8 before the next byte is taken, with no
    // further status read inside the chunk.
    for (size_t i = 0; i < chunk; i++, sent++) {
      std::string byte = sim::Hex((uint8_t)kForty[sent]);
      expected.push_back("io-w 0x3f8 8 " + byte);
      expected.push_back("io-w 0x2f8 8 " + byte);
    }
  }
  EXPECT_EQ(Accesses(), expected);
  EXPECT_EQ(com1.Text(), kForty);
  EXPECT_EQ(com2.Text(), kForty);
  // The divisor is recorded with each byte, so a change of baud rate partway through would show
  // here even though the text still matched.
  EXPECT_TRUE(std::all_of(com1.Transmitted().begin(), com1.Transmitted().end(),
                          [](const Uart16550::Sent &s) { return s.divisor == 1; }));
}

// The count is 5, so the zero result can come only from the null pointer. Even the host bridge
// read must not have happened.
TEST_F(SerialPortWriteTest, NullBufferReturnsZeroBeforeAnyAccess) {
  AttachHostBridge();
  AttachUarts();

  EXPECT_EQ(Write(nullptr, 5), 0u);

  EXPECT_EQ(m().Trace().Size(), 0u);
}

// The buffer is valid, so the call gets past the null check and acts as a flush: one status read
// per idle port, and no FIFO test, since there is no chunk to send.
TEST_F(SerialPortWriteTest, ZeroCountWaitsForBothPortsAndSendsNothing) {
  AttachHostBridge();
  AttachUarts();

  EXPECT_EQ(Write((const UINT8 *)"x", 0), 0u);

  // The writable waits of the flush read nothing without flow control.
  EXPECT_EQ(Accesses(),
            (Lines{"cfg-r 0x0 0x0 0x0 0xfc 8 0x0", "io-r 0x3fd 8 0x60", "io-r 0x2fd 8 0x60"}));
  EXPECT_EQ(com1.ThrWrites() + com2.ThrWrites(), 0u);
}

// The FIFO test at the register base, outside and in strict FIFO mode.
struct FifoCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  Uart16550::Fifo fifo;  // of the UART at the register base
  bool fifo_enabled;
  uint8_t serial_mode;  // host bridge byte 0xFC; 4 selects strict mode
  bool sends;
  friend std::ostream &operator<<(std::ostream &os, const FifoCase &c) { return os << c.name; }
};

class SerialFifoTest : public SerialPortWriteTest, public testing::WithParamInterface<FifoCase> {};

TEST_P(SerialFifoTest, SendsOnlyWhenTheRegisterBaseReportsUsableFifos) {
  const FifoCase &c = GetParam();
  // Takes the place of com1, whose FIFO kind is fixed when the fixture is built. com1 stays
  // unattached so that one device answers at 0x3F8, and the settings SetUp gave it have to be
  // repeated here.
  Uart16550 base_uart(0x3F8, c.fifo);
  base_uart.SetLineControl(0x03);
  base_uart.SetDivisor(1);
  base_uart.SetFifoEnabled(c.fifo_enabled);
  m().AttachIo(&base_uart);
  AttachCom2();
  AttachHostBridge().SetSerialMode(c.serial_mode);
  const bool strict = c.serial_mode == 4;

  EXPECT_EQ(Write(kTwenty), c.sends ? kTwenty.size() : 0u);

  EXPECT_EQ(base_uart.Text(), c.sends ? kTwenty : "");
  EXPECT_EQ(com2.Text(), c.sends ? kTwenty : "");
  // Strict mode: FIFOs enabled and cleared at the register base once per
  // call, before the first test; 0x2F8 never.
  EXPECT_EQ(Count("io-w 0x3fa 8 0x7"), strict ? 1u : 0u);
  // Entry 0 is the host bridge read that finds the mode, so entry 1 is the first access that can
  // depend on it.
  if (strict) EXPECT_EQ(Accesses().at(1), "io-w 0x3fa 8 0x7");
  EXPECT_EQ(CountPrefix("io-w 0x2fa "), 0u);
  // One test per chunk sent, and the first failing one ends the call.
  EXPECT_EQ(CountPrefix("io-r 0x3fa "), c.sends ? 2u : 1u);
}

// The unusable FIFO appears in both modes because only strict mode rejects it. The last row uses
// 0x0C, which has the bit of value 4 set as well: a test of that bit alone would turn strict mode
// on and send nothing, so the whole byte must equal 4.
const FifoCase kFifoCases[] = {
    {"WorkingFifoPasses", Uart16550::Fifo::kWorking, true, 0, true},
    {"FifosNeverEnabledSendNothing", Uart16550::Fifo::kWorking, false, 0, false},
    {"UartWithoutFifoSendsNothing", Uart16550::Fifo::kNone, false, 0, false},
    {"UnusableFifoPassesOutsideStrictMode", Uart16550::Fifo::kUnusable, true, 0, true},
    {"UnusableFifoFailsInStrictMode", Uart16550::Fifo::kUnusable, true, 4, false},
    {"WorkingFifoPassesInStrictMode", Uart16550::Fifo::kWorking, true, 4, true},
    {"StrictModeEnablesFifosBeforeTheTest", Uart16550::Fifo::kWorking, false, 4, true},
    {"UartWithoutFifoFailsInStrictMode", Uart16550::Fifo::kNone, false, 4, false},
    {"ModeByteOtherThan4IsNotStrict", Uart16550::Fifo::kUnusable, true, 0x0C, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialFifoTest, testing::ValuesIn(kFifoCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialPortWriteTest, StuckPortCostsOneBoundedWaitPerChunkAndTheOtherGetsEverything) {
  AttachHostBridge();
  AttachUarts();
  com1.SetMode(Uart16550::Mode::kStuck);
  com1.spin_limit = 2 * UART_POLL_LIMIT;  // a wait without bound halts the run
  // With tracing off Accesses() is of no use here, so the checks below rely on the counters the
  // UART keeps.
  m().Trace().enabled = false;

  EXPECT_EQ(Write(kTwenty), kTwenty.size());

  EXPECT_EQ(com1.LsrReads(), 2 * UART_POLL_LIMIT);  // chunks of 16 and 4
  // Once the wait gives up, the bytes are still written to the stuck port. They count as THR
  // writes but never as transmitted, and the return value covers them all the same.
  EXPECT_EQ(com1.ThrWrites(), kTwenty.size());
  EXPECT_TRUE(com1.Transmitted().empty());
  EXPECT_EQ(com2.Text(), kTwenty);
}

TEST_F(SerialPortWriteTest, StuckPortFlushReturnsAfterTheBound) {
  AttachHostBridge();
  AttachUarts();
  // Here the second port waited for is the stuck one, so the healthy 0x3F8 needs a single status
  // read while 0x2F8 uses up the whole bound once.
  com2.SetMode(Uart16550::Mode::kStuck);
  com2.spin_limit = 2 * UART_POLL_LIMIT;
  m().Trace().enabled = false;

  EXPECT_EQ(Write((const UINT8 *)"x", 0), 0u);

  EXPECT_EQ(com2.LsrReads(), UART_POLL_LIMIT);
  EXPECT_EQ(com1.LsrReads(), 1u);
}

class SerialAbsentPort : public SerialPortWriteTest, public testing::WithParamInterface<bool> {};

// An absent port reads 0xFF, which has THRE and TEMT set, so each wait ends at its first read.
// With 0x3F8 absent the FIFO test also sees all ones and passes, as the mode is not strict.
TEST_P(SerialAbsentPort, AllOnesNeverHoldsAWaitNorFailsTheFifoTest) {
  const bool primary_absent = GetParam();
  AttachHostBridge();
  if (primary_absent) {
    AttachCom2();
  } else {
    AttachCom1();
  }
  const std::string lsr = primary_absent ? "io-r 0x3fd 8 " : "io-r 0x2fd 8 ";

  EXPECT_EQ(Write(kForty), 40u);

  EXPECT_EQ(Count(lsr + "0xff"), 3u);  // one read per chunk
  // Equal to the count above, so no status read of the absent port gave anything but 0xff.
  EXPECT_EQ(CountPrefix(lsr), 3u);
  EXPECT_EQ((primary_absent ? com2 : com1).Text(), kForty);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialAbsentPort, testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "Primary" : "Secondary");
});

}  // namespace
