// Text forms of firmware values for traces and reports.
#pragma once

#include <Base.h>

#include <string>

namespace sim {

std::string Hex(uint64_t value);             // "0x1f"
std::string StatusName(EFI_STATUS status);   // "Not Found", or "0x800000000000001d"
std::string GuidText(const EFI_GUID &guid);  // "607F766C-7455-42BE-930B-E4D76DB2720F"
// A known GUID's name ("gEfiTcg2ProtocolGuid"), else its text.
std::string GuidName(const EFI_GUID *guid);
void NameGuid(const EFI_GUID &guid, const std::string &name);
bool operator==(const EFI_GUID &a, const EFI_GUID &b);
EFI_GUID ParseGuid(const std::string &text);  // the GuidText form
std::string Narrow(const CHAR16 *text);

}  // namespace sim
