// The assertion lines the driver prints ("ASSERT [FerncliffMeasurement]
// FILE(LINE): EXPRESSION"), read back out of captured debug text.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct AssertionLine {
  std::string file;
  unsigned line = 0;
  std::string expression;
};

// Every assertion line in `text`, in order.
std::vector<AssertionLine> ParseAssertionLines(const std::string &text);

}  // namespace sim
