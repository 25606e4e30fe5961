#include "eventlog/PcrValues.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "eventlog/Text.h"

namespace eventlog {

namespace {

std::string Trim(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace((unsigned char)text[begin])) begin++;
  while (end > begin && std::isspace((unsigned char)text[end - 1])) end--;
  return text.substr(begin, end - begin);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PcrValues ParsePcrValues(const std::string &text) {
  PcrValues values;
  std::istringstream lines(text);
  std::string raw;
  const HashAlgorithm *bank = nullptr;
  for (unsigned number = 1; std::getline(lines, raw); number++) {
    auto fail = [&](const std::string &what) {
      throw PcrValuesError("line " + std::to_string(number) + ": " + what);
    };
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) fail("neither a bank name nor a PCR value");
    const std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (value.empty()) {
      bank = FindAlgorithm(name);
      if (bank == nullptr) fail("unknown bank " + Quoted(name));
      values[bank->id];
      continue;
    }
    if (bank == nullptr) fail("a PCR value before any bank name");
    if (name.empty() || name.size() > 2 || !std::isdigit((unsigned char)name[0]) ||
        (name.size() == 2 && !std::isdigit((unsigned char)name[1]))) {
      fail(Quoted(name) + " is not a PCR index");
    }
    const unsigned index = (unsigned)std::stoul(name);
    if (index >= kPcrCount) fail("PCR " + name + " does not exist (0 to 23)");  // two digits
    if (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0) value = value.substr(2);
    Bytes bytes;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
      const int high = HexDigit(value[i]), low = HexDigit(value[i + 1]);
      if (high < 0 || low < 0) fail("PCR " + name + ": " + Quoted(value) + " is not hexadecimal");
      bytes.push_back((uint8_t)(high << 4 | low));
    }
    if (value.size() % 2 != 0 || bytes.size() != bank->digest_size) {
      fail("PCR " + name + ": " + std::to_string(value.size()) + " hexadecimal digits; a " +
           bank->name + " value has " + std::to_string(2 * bank->digest_size));
    }
    if (!values[bank->id].emplace(index, std::move(bytes)).second) {
      fail("PCR " + name + " of " + bank->name + " given twice");
    }
  }
  return values;
}

std::string FormatPcrValues(const std::map<uint16_t, PcrBank> &banks) {
  std::string text;
  for (const auto &[id, bank] : banks) {
    text += "  " + BankName(id) + ":\n";
    for (unsigned index = 0; index < kPcrCount; index++) {
      char label[16];
      // Left-aligned in two columns: index 2 gives "2 : 0x", index 10 gives "10: 0x".
      std::snprintf(label, sizeof(label), "    %-2u: 0x", index);
      text += label;
      for (uint8_t byte : bank[index]) {
        static const char digits[] = "0123456789ABCDEF";
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
      }
      text += "\n";
    }
  }
  return text;
}

}  // namespace eventlog
