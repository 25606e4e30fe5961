#include "tests/support/SimTest.h"

#include <Pi/Hob.h>

#include <cstring>

#include "debug/DebugLevelMask.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "sim/HobList.h"

namespace test {

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom1Lcr = kCom1 + 3;
constexpr uint8_t kLcrDlab = 0x80;

// Offset 0 of a 16550 is THR only while LCR.DLAB is clear; with it set the
// write is the divisor's low byte.
std::string Com1TextOnTheBus(sim::Machine &machine) {
  std::string text;
  bool dlab = false;
  for (const sim::Event &event : machine.Trace().Events()) {
    if (event.kind != sim::EventKind::IoWrite || event.bits != 8) continue;
    if (event.address == kCom1Lcr) {
      dlab = (event.value & kLcrDlab) != 0;
    } else if (event.address == kCom1 && !dlab) {
      text.push_back((char)event.value);
    }
  }
  return text;
}

}  // namespace

std::string DebugText(sim::Machine &machine) {
  const sim::StandardPlatform *platform = sim::FindStandardPlatform(machine);
  return platform != nullptr && platform->com1 != nullptr ? platform->com1->Text()
                                                          : Com1TextOnTheBus(machine);
}

std::vector<Assertion> Assertions(sim::Machine &machine) {
  return sim::ParseAssertionLines(DebugText(machine));
}

std::vector<std::string> AssertionExpressions(sim::Machine &machine) {
  std::vector<std::string> result;
  for (const auto &assertion : Assertions(machine)) result.push_back(assertion.expression);
  return result;
}

void EnableDebugOutput(sim::Machine &machine) {
  // Left unsettled, as at load: the first query settles it (a TPL probe and
  // the "EFIDebug" read, as in a real boot), and the level-mask constructor,
  // when a test runs it, still settles the mask from its own sources.
  mDebugSystemTable = machine.SystemTable();
  mDebugLevelMask = 0xFFFFFFFF;
  mDebugLevelSettled = FALSE;
}

std::vector<uint8_t> OddLengthHob() {
  std::vector<uint8_t> hob(13, 0x55);
  uint16_t type = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, length = (uint16_t)hob.size();
  std::memcpy(hob.data(), &type, sizeof(type));
  std::memcpy(hob.data() + 2, &length, sizeof(length));
  return hob;
}

void BindKit(sim::Machine &machine) {
  machine.Hobs().Publish();
  UefiBootServicesTableLibConstructor(machine.ImageHandle(), machine.SystemTable());
  UefiRuntimeServicesTableLibConstructor(machine.ImageHandle(), machine.SystemTable());
  DxeHobLibConstructor(machine.ImageHandle(), machine.SystemTable());
}

}  // namespace test
