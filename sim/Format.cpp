#include "sim/Format.h"

#include <Guids.h>
#include <Protocol/DebugMask.h>
#include <Protocol/Pcd.h>
#include <Protocol/SerialIo.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "kit/PrintLib.h"

namespace sim {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long)value);
  return text;
}

std::string StatusName(EFI_STATUS status) {
  // The print library's table of standard names, so traces and reports
  // name a status exactly as the driver's own "%r" does.
  const CHAR8 *name = EfiStatusName(status);
  return name != nullptr ? name : Hex(status);
}

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

EFI_GUID ParseGuid(const std::string &text) {
  EFI_GUID g{};
  unsigned d[11];
  if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3],
                  &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) != 11) {
    throw std::invalid_argument("not a GUID: " + text);
  }
  g.Data1 = d[0];
  g.Data2 = (uint16_t)d[1];
  g.Data3 = (uint16_t)d[2];
  for (int i = 0; i < 8; i++) g.Data4[i] = (uint8_t)d[3 + i];
  return g;
}

bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

namespace {
std::map<std::string, std::string> &Names() {
  static std::map<std::string, std::string> names = {
      {GuidText(gEfiHobListGuid), "gEfiHobListGuid"},
      {GuidText(gEfiEndOfDxeEventGroupGuid), "gEfiEndOfDxeEventGroupGuid"},
      {GuidText(gEfiGenericVariableGuid), "gEfiGenericVariableGuid"},
      {GuidText(gEfiTcg2ProtocolGuid), "gEfiTcg2ProtocolGuid"},
      {GuidText(gEfiTcgProtocolGuid), "gEfiTcgProtocolGuid"},
      {GuidText(gEfiSmmBase2ProtocolGuid), "gEfiSmmBase2ProtocolGuid"},
      {GuidText(gEfiPcdProtocolGuid), "gEfiPcdProtocolGuid"},
      {GuidText(gEfiSerialIoProtocolGuid), "gEfiSerialIoProtocolGuid"},
      {GuidText(gEfiDebugMaskProtocolGuid), "gEfiDebugMaskProtocolGuid"},
  };
  return names;
}
}  // namespace

void NameGuid(const EFI_GUID &guid, const std::string &name) { Names()[GuidText(guid)] = name; }

std::string GuidName(const EFI_GUID *guid) {
  if (guid == nullptr) return "null";
  auto it = Names().find(GuidText(*guid));
  return it != Names().end() ? it->second : GuidText(*guid);
}

std::string Narrow(const CHAR16 *text) {
  std::string result;
  for (; *text != 0; text++) result.push_back(*text < 0x80 ? (char)*text : '?');
  return result;
}

}  // namespace sim
