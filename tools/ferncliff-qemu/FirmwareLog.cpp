#include "tools/ferncliff-qemu/FirmwareLog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace ferncliff::qemu {

const char *const kDriverFileGuidText = "B84E231E-630E-44BE-90A6-B6EF0EE00572";

namespace {

constexpr const char *kDriverName = "FerncliffMeasurement";

std::string Lower(std::string text) {
  for (char &c : text) c = (char)std::tolower((unsigned char)c);
  return text;
}

bool Contains(const std::string &line, const std::string &what) {
  return Lower(line).find(Lower(what)) != std::string::npos;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool IsAssertion(const std::string &line) {
  static const std::regex assertion(R"(^\s*ASSERT(\s|\[|$))");
  return std::regex_search(line, assertion);
}

// A line in which the firmware complains (the words its cores and drivers
// use for failures and misuse).
bool IsErrorLine(const std::string &line) {
  static const std::regex words(
      R"(\b(error|fail\w*|invalid|violation|denied|corrupt\w*|leak\w*|mismatch|overflow|illegal|assert\w*|warning)\b)",
      std::regex::icase);
  return std::regex_search(line, words);
}

// Whether the line names the driver: its file GUID or name, an address in
// its image or one of its handles while the image is loaded, or an address
// in its memory. GUIDs are taken out before the numbers are read, so that
// their parts are not taken for addresses.
bool NamesDriver(const std::string &line, const DriverHoldings &driver, bool image_loaded) {
  if (Contains(line, kDriverFileGuidText) || Contains(line, kDriverName)) return true;
  static const std::regex guid(
      R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
  static const std::regex number(R"(\b(?:0[xX])?([0-9A-Fa-f]{5,16})\b)");
  std::string rest = std::regex_replace(line, guid, " ");
  for (std::sregex_iterator it(rest.begin(), rest.end(), number), end; it != end; ++it) {
    uint64_t value = std::stoull((*it)[1].str(), nullptr, 16);
    if (image_loaded && driver.image_known && value >= driver.image_base &&
        value - driver.image_base < driver.image_size) {
      return true;
    }
    if (image_loaded &&
        std::find(driver.handles.begin(), driver.handles.end(), value) != driver.handles.end())
      return true;
    for (const auto &[base, size] : driver.memory) {
      if (value >= base && value - base < size) return true;
    }
  }
  return false;
}

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

uint64_t ParseHex(const std::string &text) {
  try {
    return std::stoull(text, nullptr, 16);
  } catch (const std::exception &) {
    return 0;
  }
}

}  // namespace

DriverHoldings ParseHoldings(const std::vector<std::string> &report) {
  DriverHoldings holdings;
  for (const std::string &line : report) {
    std::istringstream words(line);
    std::string key, a, b, c;
    words >> key >> a >> b >> c;
    if (key == "driver-image") {
      holdings.image_known = true;
      holdings.image_base = ParseHex(b);
      holdings.image_size = ParseHex(c);
    } else if (key == "driver-handle") {
      holdings.handles.push_back(ParseHex(a));
    } else if (key == "driver-memory") {
      holdings.memory.push_back({ParseHex(b), ParseHex(c)});
    } else if (key == "driver-holdings") {
      holdings.complete = true;
      holdings.dropped = (unsigned)std::strtoul(b.c_str(), nullptr, 10);
      holdings.freed = (unsigned)std::strtoul(c.c_str(), nullptr, 10);
    }
  }
  return holdings;
}

std::string FirmwareAssertion(const std::string &text, size_t from, size_t *scanned) {
  size_t end = text.rfind('\n');
  end = end == std::string::npos || end < from ? from : end + 1;
  if (scanned) *scanned = end;
  // From the line before `from` on: it may be the status line of an
  // assertion that follows.
  size_t begin = from < 2 ? 0 : text.rfind('\n', from - 2);
  begin = from < 2 || begin == std::string::npos ? 0 : begin + 1;
  std::vector<std::string> lines = Lines(text.substr(begin, end - begin));
  for (size_t i = begin < from ? 1 : 0; i < lines.size(); i++) {
    if (!IsAssertion(lines[i])) continue;
    if (i > 0 && lines[i - 1].find("ASSERT_") != std::string::npos)
      return lines[i - 1] + " " + lines[i];
    return lines[i];
  }
  return "";
}

std::vector<Check> CheckFirmwareOutput(const std::string &text, const DriverHoldings &driver,
                                       const std::string &expected_failure) {
  std::vector<Check> checks;
  std::vector<std::string> lines = Lines(text);

  // Up to the driver's dispatch, an address may have been another image's
  // that has gone since.
  const std::string dispatch = std::string("Loading driver ") + kDriverFileGuidText;
  size_t dispatched = lines.size();
  {
    std::string loaded, refused;
    // The first image the core loads after the dispatch line is the
    // driver's. It carries no debug directory, so the core names it by its
    // address alone; another image's name there is not the driver.
    static const std::regex loading(
        R"(Loading driver at (?:0[xX])?([0-9A-Fa-f]+)\s+\S+(\s+(\S+))?)");
    bool looked = false;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &line = lines[i];
      if (dispatched == lines.size() && Contains(line, dispatch)) dispatched = i;
      std::smatch at;
      if (i > dispatched && !looked && std::regex_search(line, at, loading)) {
        looked = true;
        std::string name = at[3].str();
        bool ours = name.empty() ? driver.image_known && ParseHex(at[1].str()) == driver.image_base
                                 : Contains(name, std::string(kDriverName) + ".efi");
        if (ours) loaded = line;
      }
      if (Contains(line, kDriverFileGuidText) && Contains(line, "not loaded")) refused = line;
    }
    bool ok = dispatched < lines.size() && !loaded.empty() && refused.empty();
    checks.push_back({"the firmware's core loaded and dispatched the driver", ok,
                      !refused.empty()             ? refused
                      : dispatched == lines.size() ? "no \"" + dispatch + "\" in the core's output"
                      : loaded.empty()             ? "the core names no image it loaded at the "
                                                     "driver's address"
                                                   : dispatch + "; " + loaded});
  }

  {
    size_t count = 0;
    std::string first;
    for (size_t i = 0; i < lines.size(); i++) {
      if (!IsAssertion(lines[i])) continue;
      if (count++ == 0) first = lines[i];
    }
    checks.push_back({"no assertion in the firmware's debug output", count == 0,
                      count == 0 ? std::to_string(lines.size()) + " lines, none an ASSERT"
                                 : std::to_string(count) + " ASSERT line(s), the first: " + first});
  }

  {
    size_t errors = 0, against = 0;
    std::string first;
    // After the core's report of a failed start it unloads the image, and
    // the next image may take its pages and its handle.
    bool image_loaded = true;
    for (size_t i = dispatched; i < lines.size(); i++) {
      const std::string &line = lines[i];
      if (!IsErrorLine(line) && !IsAssertion(line)) continue;
      errors++;
      if (!NamesDriver(line, driver, image_loaded)) continue;
      bool start_failed = line.find("start failed") != std::string::npos;
      if (start_failed) image_loaded = false;
      if (start_failed && !expected_failure.empty() &&
          Contains(line, "start failed: " + expected_failure)) {
        continue;
      }
      if (against++ == 0) first = line;
    }
    std::string known =
        driver.image_known
            ? "its image " + Hex(driver.image_base) + "+" + Hex(driver.image_size) + ", " +
                  std::to_string(driver.handles.size()) + " handle(s), " +
                  std::to_string(driver.memory.size()) + " allocation(s) held, " +
                  std::to_string(driver.freed) + " freed" +
                  (driver.complete ? "" : " (the harness did not list them all)") +
                  (driver.dropped ? " and " + std::to_string(driver.dropped) + " not listed" : "")
            : "its image, handles and memory unknown: the harness did not see it load";
    checks.push_back(
        {"no error line of the firmware names the driver's image, handles or memory", against == 0,
         against != 0 ? std::to_string(against) + " about the driver, the first: " + first
         : dispatched == lines.size()
             ? "the driver was not dispatched, so no line can be about it"
             : std::to_string(errors) +
                   " error line(s) from the driver's dispatch on, none about "
                   "the driver (" +
                   known + ")"});
  }
  return checks;
}

}  // namespace ferncliff::qemu
