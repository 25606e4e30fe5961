// Tests of the register access rule and of the flow-control test, in the
// configurations this build does not use as well as in its own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "debug/serial/SerialPortInternal.h"
#include "sim/Format.h"
#include "tests/serial/SerialFixture.h"

namespace {

using Lines = std::vector<std::string>;
using sim::Uart16550;

// Answers every port of 0x1000-0x1FFF and every address of 0xFE000000-
// 0xFE0FFFFF with a value whose low byte is 0xA5.
class Responder : public sim::IoDevice, public sim::MmioDevice {
 public:
  bool ClaimsPort(uint16_t port) const override { return port >= 0x1000 && port < 0x2000; }
  // The same 32-bit value is returned whatever the width. A byte access shows in the trace as 0xa5
  // and a 32-bit one as 0x123456a5, which tells the two apart.
  uint32_t IoRead(uint16_t port, unsigned bits) override { return 0x123456A5; }
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override {}
  bool Decodes(uint64_t address) const override {
    return address >= 0xFE000000 && address < 0xFE100000;
  }
  uint32_t MmioRead(uint64_t address, unsigned bits) override { return 0x123456A5; }
  void MmioWrite(uint64_t address, unsigned bits, uint32_t value) override {}
};

// Register 5 is reached at base + 5 * stride: with stride 4 and base 0x1000 that is 0x1000 + 0x14
// = 0x1014. The expected lines are written out in full rather than computed, so they check the
// rule independently.
struct AccessCase {
  const char *name;
  BOOLEAN use_mmio;
  UINT32 width;
  UINT32 stride;
  UINTN base;
  const char *read;   // trace of reading register 5
  const char *write;  // trace of writing 0x5A to register 5
  friend std::ostream &operator<<(std::ostream &os, const AccessCase &c) { return os << c.name; }
};

class UartRegisterAccess : public test::SerialTest,
                           public testing::WithParamInterface<AccessCase> {};

TEST_P(UartRegisterAccess, ReachesBasePlusIndexTimesStrideWithOneAccess) {
  const AccessCase &c = GetParam();
  Responder responder;
  m().AttachIo(&responder);
  m().AttachMmio(&responder);
  UINT8 value = 0;

  m().Run([&] {
    value = UartReadRegisterAs(c.base, LSR, c.use_mmio, c.width, c.stride);
    UartWriteRegisterAs(c.base, LSR, 0x5A, c.use_mmio, c.width, c.stride);
  });

  EXPECT_EQ(value, 0xA5);  // the low byte of a wider access
  // The complete list is compared, so a second access, or a wider one split into bytes, would
  // fail.
  EXPECT_EQ(Accesses(), (Lines{c.read, c.write}));
}

// Width counts only for MMIO, and only 32 changes anything: I/O with width 32 and MMIO with width
// 16 both stay byte accesses. Stride applies in either space. The 32-bit write shows 0x5a, so the
// upper 24 bits go out as zero.
const AccessCase kAccessCases[] = {
    {"IoPortsAreBytes", FALSE, 8, 1, 0x1000, "io-r 0x1005 8 0xa5", "io-w 0x1005 8 0x5a"},
    {"IoIgnoresTheAccessWidth", FALSE, 32, 4, 0x1000, "io-r 0x1014 8 0xa5", "io-w 0x1014 8 0x5a"},
    {"Mmio8", TRUE, 8, 1, 0xFE000000, "mmio-r 0xfe000005 8 0xa5", "mmio-w 0xfe000005 8 0x5a"},
    {"Mmio32ZeroExtendsWrites", TRUE, 32, 4, 0xFE000000, "mmio-r 0xfe000014 32 0x123456a5",
     "mmio-w 0xfe000014 32 0x5a"},
    {"MmioOtherWidthsAreBytes", TRUE, 16, 4, 0xFE000000, "mmio-r 0xfe000014 8 0xa5",
     "mmio-w 0xfe000014 8 0x5a"},
};

INSTANTIATE_TEST_SUITE_P(Table, UartRegisterAccess, testing::ValuesIn(kAccessCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct WritableCase {
  const char *name;
  BOOLEAN flow_control;
  BOOLEAN detect_cable;
  uint8_t msr;
  bool writable;
  friend std::ostream &operator<<(std::ostream &os, const WritableCase &c) { return os << c.name; }
};

class UartWritableTest : public test::SerialTest,
                         public testing::WithParamInterface<WritableCase> {};

TEST_P(UartWritableTest, FollowsModemStatusOnlyWithFlowControl) {
  const WritableCase &c = GetParam();
  com1.SetModemStatus(c.msr);
  AttachCom1();
  // 2 is neither TRUE nor FALSE, so a run that never assigns the result fails in every row.
  BOOLEAN writable = 2;

  m().Run([&] { writable = UartWritableWith(0x3F8, c.flow_control, c.detect_cable); });

  EXPECT_EQ(writable, c.writable ? TRUE : FALSE);
  // With flow control the modem status register, 0x3F8 + 6 = 0x3FE, is read exactly once, so DSR
  // and CTS are judged from the same value. Without it there is no access at all.
  EXPECT_EQ(Accesses(), c.flow_control ? Lines{"io-r 0x3fe 8 " + sim::Hex(c.msr)} : Lines{});
}

constexpr uint8_t kCts = Uart16550::MSR_CTS;
constexpr uint8_t kDsr = Uart16550::MSR_DSR;

// With cable detection both DSR and CTS must be set. Without it, only DSR set with CTS clear stops
// sending: a clear DSR counts as no peer attached, and then CTS does not matter. The second row
// would stop under flow control, so it shows that detect_cable alone has no effect.
const WritableCase kWritableCases[] = {
    {"NoFlowControlReadsNothing", FALSE, FALSE, 0, true},
    {"NoFlowControlIgnoresCableDetection", FALSE, TRUE, kDsr, true},
    {"CableDetectNeedsDsrAndCts", TRUE, TRUE, kDsr | kCts, true},
    {"CableDetectDsrAloneStops", TRUE, TRUE, kDsr, false},
    {"CableDetectCtsAloneStops", TRUE, TRUE, kCts, false},
    {"CableDetectNothingAttachedStops", TRUE, TRUE, 0, false},
    {"FlowControlNothingAttachedSends", TRUE, FALSE, 0, true},
    {"FlowControlCtsAloneSends", TRUE, FALSE, kCts, true},
    {"FlowControlPeerHoldingCtsLowStops", TRUE, FALSE, kDsr, false},
    {"FlowControlPeerReadySends", TRUE, FALSE, kDsr | kCts, true},
};

INSTANTIATE_TEST_SUITE_P(Table, UartWritableTest, testing::ValuesIn(kWritableCases),
                         [](const auto &info) { return std::string(info.param.name); });

using UartRegisterConfigured = test::SerialTest;

// Uses the functions that take no configuration arguments, so the trace shows the settings of this
// build: byte-wide port I/O with stride 1, putting LSR at 0x3FD and MCR at 0x3FC. UartWritable
// adds no line, as in the rows without flow control.
TEST_F(UartRegisterConfigured, ConfiguredAccessIsOneIoByteAndWritableReadsNothing) {
  AttachCom1();
  UINT8 lsr = 0;
  BOOLEAN writable = FALSE;

  m().Run([&] {
    lsr = UartReadRegister(0x3F8, LSR);
    UartWriteRegister(0x3F8, MCR, 0x0B);
    writable = UartWritable(0x3F8);
  });

  // An idle transmitter reports TEMT and THRE, 0x40 | 0x20 = 0x60, the value also seen in the
  // trace.
  EXPECT_EQ(lsr, Uart16550::LSR_TEMT | Uart16550::LSR_THRE);
  EXPECT_TRUE(writable);
  EXPECT_EQ(Accesses(), (Lines{"io-r 0x3fd 8 0x60", "io-w 0x3fc 8 0xb"}));
}

}  // namespace
