#include "sim/Format.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "kit/PrintLib.h"
#include "sim/PlatformGuids.h"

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

bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

namespace {
std::map<std::string, std::string> &Names() {
  // Named after the platform's own copies: a driver constant with a wrong
  // digit shows in a trace as the bare GUID it really is.
  static std::map<std::string, std::string> names = {
      {GuidText(kHobListGuid), "gEfiHobListGuid"},
      {GuidText(kEndOfDxeEventGroupGuid), "gEfiEndOfDxeEventGroupGuid"},
      {GuidText(kGenericVariableGuid), "gEfiGenericVariableGuid"},
      {GuidText(kTcg2ProtocolGuid), "gEfiTcg2ProtocolGuid"},
      {GuidText(kTcgProtocolGuid), "gEfiTcgProtocolGuid"},
      {GuidText(kSmmBase2ProtocolGuid), "gEfiSmmBase2ProtocolGuid"},
      {GuidText(kPcdProtocolGuid), "gEfiPcdProtocolGuid"},
      {GuidText(kSerialIoProtocolGuid), "gEfiSerialIoProtocolGuid"},
      {GuidText(kDebugMaskProtocolGuid), "gEfiDebugMaskProtocolGuid"},
      {GuidText(kStaticPointerTableHobGuid), "gStaticPointerTableHobGuid"},
      {GuidText(kSystemMemoryMapHobGuid), "gSystemMemoryMapHobGuid"},
      {GuidText(kSystemInfoProtocolGuid), "gSystemInfoProtocolGuid"},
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
