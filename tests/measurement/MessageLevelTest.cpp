// The level of each of the driver's messages, seen from outside: a boot
// whose level mask is exactly that level prints it on COM1, a boot whose
// mask is everything but that level does not, and the trace window, which
// mirrors error, warning and info text whatever the mask, has it in both.
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The levels by their numbers, not the driver's names for them.
constexpr uint32_t kError = 0x80000000;
constexpr uint32_t kInfo = 0x00000040;
constexpr uint32_t kMirrorLevels = 0x80000042;

struct MessageCase {
  const char *name;
  const char *message;
  uint32_t level;
  std::function<void(ferncliff::MachineConfig &)> provoke;
};

struct Seen {
  std::string com1, trace_window;
};

class MessageLevelTest : public ::testing::TestWithParam<MessageCase> {
 protected:
  // What one boot of a machine with a PMem DIMM printed, the level HOB
  // holding `mask`.
  static Seen Boot(uint32_t mask) {
    ferncliff::MachineConfig config = ferncliff::ParseMachine(
        R"({"memory": {"sockets": [{"channels": [{"dimms": [{}, null]}]}]}})", "test", ".");
    config.level_hob = mask;
    GetParam().provoke(config);
    ferncliff::BootSession session(config);
    session.Run();
    return {session.UartText(0x3F8), session.TraceWindowText()};
  }
};

TEST_P(MessageLevelTest, ReachesComOneOnlyThroughItsOwnLevel) {
  const MessageCase &c = GetParam();
  ASSERT_NE(c.level & kMirrorLevels, 0u) << "every message of the driver is mirrored";

  Seen exact = Boot(c.level);
  EXPECT_THAT(exact.com1, HasSubstr(c.message)) << "mask " << std::hex << c.level;
  EXPECT_THAT(exact.trace_window, HasSubstr(c.message));

  Seen others = Boot(~c.level);
  EXPECT_THAT(others.com1, Not(HasSubstr(c.message))) << "mask " << std::hex << ~c.level;
  EXPECT_THAT(others.trace_window, HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageLevelTest,
    ::testing::Values(
        MessageCase{"IntegrityOn",
                    "QRX/MKQRX with integrity enabled, PMem Measurement Driver is not going to be "
                    "loaded.\n",
                    kInfo, [](auto &c) { c.syshost[66413] = 1; }},
        MessageCase{"NoPmem", "No PMem, PMem Measurement Driver is not going to be loaded.\n",
                    kInfo, [](auto &c) { c.memory_map[108] = 0; }},
        MessageCase{"WalkOpens", "Pmem MeasureFw\n", kInfo, [](auto &) {}},
        MessageCase{"WalkMeasurementFails", "Pmem MeasureFw error - Not Found\n", kError,
                    [](auto &c) { c.tcg2.present = c.tcg12.present = false; }},
        MessageCase{"RasPolicyHobMissing", "ERROR: RAS RC policy HOB does not exist!", kError,
                    [](auto &c) { c.ras_policy_hob = false; }},
        MessageCase{"RasConfigHobMissing", "ERROR: RAS RC config HOB does not exist!", kError,
                    [](auto &c) { c.ras_config_hob = false; }},
        MessageCase{"EfiStatusAssertion", "\nASSERT_EFI_ERROR (Status = Not Found)\n", kError,
                    [](auto &c) { c.csr_access = false; }},
        MessageCase{"ReturnStatusAssertion", "\nASSERT_RETURN_ERROR (Status = Not Found)\n", kError,
                    [](auto &c) { c.memory_map_hob = false; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
