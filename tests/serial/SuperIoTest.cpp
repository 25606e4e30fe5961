// Tests of the Super I/O hook: which activate values lead to programming,
// and the exact port accesses in both cases.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "debug/serial/SerialPortInternal.h"
#include "sim/Format.h"
#include "tests/serial/SerialFixture.h"

namespace {

using Lines = std::vector<std::string>;

// The two activate reads, device 3 first, as the chip answers them.
Lines ActivateReads(uint8_t com1, uint8_t com2) {
  // Index 0x07 selects the logical device and index 0x30 is its activate register, each written to
  // 0x4E with the data at 0x4F. Device 2 is read even when device 3 has already answered 1.
  return {
      "io-w 0x4e 8 0x7", "io-w 0x4f 8 0x3", "io-w 0x4e 8 0x30", "io-r 0x4f 8 " + sim::Hex(com1),
      "io-w 0x4e 8 0x7", "io-w 0x4f 8 0x2", "io-w 0x4e 8 0x30", "io-r 0x4f 8 " + sim::Hex(com2),
  };
}

// Two runs of five index and data pairs, for device 3 and then device 2: select, base high byte,
// base low byte, IRQ, activate. For device 3 the bytes 0x3 and 0xf8 give base 0x3F8 with IRQ 4.
// Activate comes last, when base and IRQ are already set.
const Lines kTableWrites = {
    "io-w 0x4e 8 0x7",  "io-w 0x4f 8 0x3",  "io-w 0x4e 8 0x60", "io-w 0x4f 8 0x3",
    "io-w 0x4e 8 0x61", "io-w 0x4f 8 0xf8", "io-w 0x4e 8 0x70", "io-w 0x4f 8 0x4",
    "io-w 0x4e 8 0x30", "io-w 0x4f 8 0x1",  "io-w 0x4e 8 0x7",  "io-w 0x4f 8 0x2",
    "io-w 0x4e 8 0x60", "io-w 0x4f 8 0x2",  "io-w 0x4e 8 0x61", "io-w 0x4f 8 0xf8",
    "io-w 0x4e 8 0x70", "io-w 0x4f 8 0x3",  "io-w 0x4e 8 0x30", "io-w 0x4f 8 0x1",
};

struct ActivateCase {
  const char *name;
  std::optional<uint8_t> com1;  // activate of device 3; no value: no chip at all
  uint8_t com2;                 // activate of device 2
  bool programs;
  friend std::ostream &operator<<(std::ostream &os, const ActivateCase &c) { return os << c.name; }
};

class SuperIoActivate : public test::SerialTest,
                        public testing::WithParamInterface<ActivateCase> {};

// The value must equal 1: 0x81 has bit 0 set and still leads to programming.
TEST_P(SuperIoActivate, ProgramsOnlyWhenNeitherDeviceReadsExactlyOne) {
  const ActivateCase &c = GetParam();
  const bool chip = c.com1.has_value();
  if (chip) {
    sio.SetActivate(sim::SuperIo::kSerialA, *c.com1);
    sio.SetActivate(sim::SuperIo::kSerialB, c.com2);
    AttachSuperIo();
  }
  // Starts as an error, so EFI_SUCCESS can come only from the hook.
  RETURN_STATUS status = EFI_LOAD_ERROR;
  m().Run([&] { status = PlatformHookSerialPortInitialize(); });
  EXPECT_EQ(status, EFI_SUCCESS);

  // Without a chip both reads return 0xFF, which is not 1, so the table is written to ports where
  // nothing answers and the hook still succeeds.
  Lines expected = chip ? ActivateReads(*c.com1, c.com2) : ActivateReads(0xFF, 0xFF);
  if (c.programs) expected.insert(expected.end(), kTableWrites.begin(), kTableWrites.end());
  EXPECT_EQ(Accesses(), expected);

  // An unattached sio received none of the writes, so its registers say nothing about the hook.
  if (!chip) return;
  if (c.programs) {
    EXPECT_EQ(sio.Activate(sim::SuperIo::kSerialA), 1);
    EXPECT_EQ(sio.Base(sim::SuperIo::kSerialA), 0x3F8);
    EXPECT_EQ(sio.Irq(sim::SuperIo::kSerialA), 4);
    EXPECT_EQ(sio.Activate(sim::SuperIo::kSerialB), 1);
    EXPECT_EQ(sio.Base(sim::SuperIo::kSerialB), 0x2F8);
    EXPECT_EQ(sio.Irq(sim::SuperIo::kSerialB), 3);
  } else {
    // The inactive device stays so, and the chip is left pointing at
    // device 2's activate register.
    EXPECT_EQ(sio.Activate(sim::SuperIo::kSerialA), *c.com1);
    EXPECT_EQ(sio.Activate(sim::SuperIo::kSerialB), c.com2);
    EXPECT_EQ(sio.IndexRegister(), sim::SuperIo::kActivate);
    EXPECT_EQ(sio.SelectedDevice(), sim::SuperIo::kSerialB);
  }
}

// com2 has no effect in the row without a chip, since the test reads it only when com1 holds a
// value.
const ActivateCase kActivateCases[] = {
    {"BothInactiveWritesTheWholeTable", 0, 0, true},
    {"Com1ActiveLeavesChipAlone", 1, 0, false},
    {"Com2ActiveLeavesChipAlone", 0, 1, false},
    {"BothActiveLeaveChipAlone", 1, 1, false},
    {"ActivateWithOtherBitsCountsAsInactive", 0x81, 0, true},
    {"NoChipReadsAllOnesAndIsWritten", std::nullopt, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SuperIoActivate, testing::ValuesIn(kActivateCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
