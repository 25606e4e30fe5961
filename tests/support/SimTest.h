// Test support: a fixture with a fresh simulated machine and fresh driver
// state, and readers of what the driver reported.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/Machine.h"
#include "tests/support/DriverState.h"

namespace test {

struct Assertion {
  std::string file;
  unsigned line = 0;
  std::string expression;
};

// The debug text the driver sent to its console channel.
std::string DebugText(sim::Machine &machine);
// The assertion lines in that text, in order.
std::vector<Assertion> Assertions(sim::Machine &machine);
std::vector<std::string> AssertionExpressions(sim::Machine &machine);

// Stores the tables in the kit's globals, as constructors 4, 6 and 8 do.
void BindKit(sim::Machine &machine);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    machine_ = std::make_unique<sim::Machine>();
  }
  void TearDown() override {
    machine_.reset();
    ResetDriverState();
  }
  sim::Machine &m() { return *machine_; }

  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace test
