// Names of the event types of the TCG PC Client platform firmware profile,
// and of the SIPA events Windows logs inside its own events.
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

// What a Windows SIPA event's value is, by its type: the layout Windows'
// boot configuration log gives each.
enum class SipaValue : uint8_t {
  kContainer,       // more SIPA events
  kBoolean,         // a BOOLEAN byte
  kNumber,          // a count, a size, a level: UINT8 to UINT64
  kHex,             // a flag word, an address, an identifier
  kString,          // UTF-16, NUL-terminated
  kBytes,           // a digest, a key, a signature
  kText,            // text where it reads as such, else bytes
  kHashAlgorithm,   // a CryptoAPI ALG_ID (UINT32)
  kRevocationList,  // creation time, digest length, TPM hash algorithm, digest
  kSiPolicy,        // policy version, name length, hash algorithm, digest length, name, digest
  kSbcpInfo,        // version, data offset, hash algorithm, digest length, options, signers
  kVsmIdkInfo,      // the key's algorithm, then an RSA key's size, exponent and modulus
};

struct SipaEventType {
  uint32_t type;
  const char *name;  // "SIPAEVENT_BOOTCOUNTER"
  SipaValue value;
};

// SIPAEVENTTYPE_CONTAINER: the category of types whose value is more events.
inline constexpr uint32_t kSipaCategory = 0x000F0000, kSipaContainer = 0x00010000;

// The SIPA event type Windows' published list gives this number, or null.
const SipaEventType *FindSipaEventType(uint32_t type);
// The name of a CryptoAPI hash algorithm ("CALG_SHA_256"), else null.
const char *CalgName(uint32_t alg);

}  // namespace eventlog
