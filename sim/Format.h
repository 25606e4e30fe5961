// Text forms of firmware values for traces and reports.
#pragma once

#include <Base.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

std::string Hex(uint64_t value);             // "0x1f"
std::string StatusName(EFI_STATUS status);   // "Not Found", or "0x800000000000001d"
std::string GuidText(const EFI_GUID &guid);  // "607F766C-7455-42BE-930B-E4D76DB2720F"
// A known GUID's name ("gEfiTcg2ProtocolGuid"), else its text.
std::string GuidName(const EFI_GUID *guid);
void NameGuid(const EFI_GUID &guid, const std::string &name);
bool operator==(const EFI_GUID &a, const EFI_GUID &b);
// The GuidText form, with or without the braces of the registry form
// ("{607F766C-7455-42BE-930B-E4D76DB2720F}"); throws std::invalid_argument
// on anything else. Usable in constant expressions, where bad text fails
// the build.
constexpr EFI_GUID ParseGuid(std::string_view text);
std::string Narrow(const CHAR16 *text);

constexpr EFI_GUID ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw std::invalid_argument("not a GUID: " + std::string(text));
  }
  auto hex = [&text](size_t at, size_t digits) {
    uint64_t value = 0;
    for (size_t i = at; i < at + digits; i++) {
      char c = text[i];
      unsigned digit = c >= '0' && c <= '9'   ? (unsigned)(c - '0')
                       : c >= 'A' && c <= 'F' ? (unsigned)(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10)
                                              : 16;
      if (digit == 16) throw std::invalid_argument("not a GUID: " + std::string(text));
      value = value << 4 | digit;
    }
    return value;
  };
  EFI_GUID guid{};
  guid.Data1 = (uint32_t)hex(0, 8);
  guid.Data2 = (uint16_t)hex(9, 4);
  guid.Data3 = (uint16_t)hex(14, 4);
  guid.Data4[0] = (uint8_t)hex(19, 2);
  guid.Data4[1] = (uint8_t)hex(21, 2);
  for (size_t i = 0; i < 6; i++) guid.Data4[2 + i] = (uint8_t)hex(24 + 2 * i, 2);
  return guid;
}

}  // namespace sim
