// Names of the event types of the TCG PC Client platform firmware profile.
#pragma once

#include <cstdint>
#include <string>

namespace eventlog {

// The PC Client event types the readers of event data tell apart.
inline constexpr uint32_t kEvPostCode = 0x01, kEvSeparator = 0x04, kEvAction = 0x05,
                          kEvEventTag = 0x06, kEvSCrtmContents = 0x07, kEvSCrtmVersion = 0x08,
                          kEvCpuMicrocode = 0x09, kEvPlatformConfigFlags = 0x0A,
                          kEvTableOfDevices = 0x0B, kEvCompactHash = 0x0C, kEvIpl = 0x0D,
                          kEvIplPartitionData = 0x0E, kEvNonhostCode = 0x0F,
                          kEvNonhostConfig = 0x10, kEvNonhostInfo = 0x11,
                          kEvOmitBootDeviceEvents = 0x12, kEvPostCode2 = 0x13;
inline constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                          kEvEfiBootServicesApplication = 0x80000003,
                          kEvEfiBootServicesDriver = 0x80000004,
                          kEvEfiRuntimeServicesDriver = 0x80000005, kEvEfiGptEvent = 0x80000006,
                          kEvEfiAction = 0x80000007, kEvEfiPlatformFirmwareBlob = 0x80000008,
                          kEvEfiHandoffTables = 0x80000009,
                          kEvEfiPlatformFirmwareBlob2 = 0x8000000A,
                          kEvEfiHandoffTables2 = 0x8000000B, kEvEfiVariableBoot2 = 0x8000000C,
                          kEvEfiGptEvent2 = 0x8000000D, kEvEfiVariableAuthority = 0x800000E0,
                          kEvEfiSpdmFirmwareConfig = 0x800000E2,
                          kEvEfiSpdmDevicePolicy = 0x800000E3,
                          kEvEfiSpdmDeviceAuthority = 0x800000E4;

// "EV_SEPARATOR" for a PC Client event type, null for any other.
const char *EventTypeName(uint32_t type);
// The name of a PC Client event type, else the number in hexadecimal
// ("0x80000fff").
std::string EventTypeText(uint32_t type);

}  // namespace eventlog
