/*
 * Cuts the text at newlines and searches each piece, so whatever precedes the marker is ignored
 * and lines without it are dropped.
 */
#include "sim/AssertionLines.h"

#include <regex>

namespace sim {

std::vector<AssertionLine> ParseAssertionLines(const std::string &text) {
  static const std::regex pattern(R"(ASSERT \[FerncliffMeasurement\] (.*)\((\d+)\): (.*))");
  std::vector<AssertionLine> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it is still parsed.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, pattern)) {
      result.push_back({match[1], (unsigned)std::stoul(match[2]), match[3]});
    }
    start = end + 1;
  }
  return result;
}

}  // namespace sim
