// Test support: a fixture with a fresh simulated machine and fresh driver
// state, and readers of what the driver reported.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/AssertionLines.h"
#include "sim/Machine.h"
#include "sim/Platform.h"
#include "sim/DriverState.h"

namespace test {

using Assertion = sim::AssertionLine;

// The debug text the driver sent to COM1 (0x3F8): what the UART of the
// standard platform transmitted when there is one, otherwise the bytes
// written to COM1's THR as the bus saw them (a port with no UART behind it
// swallows them).
std::string DebugText(sim::Machine &machine);
// The assertion lines in that text, in order.
std::vector<Assertion> Assertions(sim::Machine &machine);
std::vector<std::string> AssertionExpressions(sim::Machine &machine);

// Raw bytes of a HOB 13 bytes long (a resource descriptor cut short), for
// HobList::AddRaw: every HOB laid after it is misaligned.
std::vector<uint8_t> OddLengthHob();

// Stores the tables in the kit's globals, as constructors 4, 6 and 8 do.
void BindKit(sim::Machine &machine);

// Debug state as after the level-mask constructor on a platform whose mask
// lets every level through: each DEBUG reaches the UARTs. SimTest does this
// in SetUp; a test of the level mask itself calls ResetDriverState first.
void EnableDebugOutput(sim::Machine &machine);

// A fresh machine whose code runs on the boot processor, with debug output
// enabled (above) and no devices.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    machine_ = std::make_unique<sim::Machine>();
    sim::SetBootProcessor(*machine_, true);
    EnableDebugOutput(*machine_);
  }
  void TearDown() override {
    machine_.reset();
    ResetDriverState();
  }
  sim::Machine &m() { return *machine_; }

  std::unique_ptr<sim::Machine> machine_;
};

// SimTest with the standard platform attached (sim/Platform.h).
class PlatformTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    platform_ = &sim::AddStandardPlatform(m(), Options());
  }
  // Overridden by fixtures that want another board.
  virtual sim::PlatformOptions Options() const { return {}; }
  sim::StandardPlatform &platform() { return *platform_; }

  sim::StandardPlatform *platform_ = nullptr;
};

}  // namespace test
