// DXE side of the RAS reference-code data: the policy and configuration
// that the earlier boot phase hands over in GUID HOBs.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gRasRcPolicyHobGuid = {
    0x279ED988, 0xBFEA, 0x43B4, {0xB3, 0x79, 0xCE, 0x61, 0xAB, 0xDA, 0xC0, 0xB7}};
inline constexpr EFI_GUID gRasRcConfigHobGuid = {
    0x437872EF, 0x2792, 0x47E6, {0x97, 0xCA, 0xD3, 0xD8, 0xFF, 0xC7, 0x39, 0xA4}};

// The data of the first GUID HOB named HobGuid, or null when there is none.
// A null HobGuid is reported by an assertion and gives null without a search.
VOID *GetRasRcHobData(CONST EFI_GUID *HobGuid);

// EFI_SUCCESS when both the policy and the configuration HOB exist;
// otherwise EFI_NOT_FOUND, after an assertion and an error message for each
// missing HOB, policy first. ImageHandle and SystemTable are not read.
EFI_STATUS EFIAPI DxeRasRcDataLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
