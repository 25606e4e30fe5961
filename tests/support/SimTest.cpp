#include "tests/support/SimTest.h"

#include <regex>

#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "sim/HobList.h"

namespace test {

std::string DebugText(sim::Machine &machine) { return machine.DebugConsole(); }

std::vector<Assertion> Assertions(sim::Machine &machine) {
  static const std::regex line(R"(ASSERT \[FerncliffMeasurement\] (.*)\((\d+)\): (.*))");
  std::vector<Assertion> result;
  std::string text = DebugText(machine);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::smatch match;
    std::string one = text.substr(start, end - start);
    if (std::regex_search(one, match, line)) {
      result.push_back({match[1], (unsigned)std::stoul(match[2]), match[3]});
    }
    start = end + 1;
  }
  return result;
}

std::vector<std::string> AssertionExpressions(sim::Machine &machine) {
  std::vector<std::string> result;
  for (const auto &assertion : Assertions(machine)) result.push_back(assertion.expression);
  return result;
}

void BindKit(sim::Machine &machine) {
  machine.Hobs().Publish();
  UefiBootServicesTableLibConstructor(machine.ImageHandle(), machine.SystemTable());
  UefiRuntimeServicesTableLibConstructor(machine.ImageHandle(), machine.SystemTable());
  DxeHobLibConstructor(machine.ImageHandle(), machine.SystemTable());
}

}  // namespace test
