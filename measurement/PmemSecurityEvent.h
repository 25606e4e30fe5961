// The device-security event logged for each measured PMem module.
#pragma once

#include <Base.h>

// Tells a log reader how to parse the event data, so it belongs together with the structure below.
#define EV_EFI_SPDM_FIRMWARE_BLOB 0x800000E1u
inline constexpr UINT32 PMEM_MEASUREMENT_PCR = 2;

// Fifteen characters and the terminating null fill the array exactly; a longer literal would not
// compile.
inline constexpr CHAR8 PMEM_EVENT_SIGNATURE[16] = "Tavir ORLAN Sec";
inline constexpr UINT32 PMEM_EVENT_DEVICE_TYPE = 0x80000000;
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT16 PMEM_EVENT_DEVICE_PATH_LENGTH = 20;  // one vendor node, no end node

inline constexpr EFI_GUID PMEM_EVENT_VENDOR_GUID = {
    0x429BDC67, 0x5159, 0x4916, {0x93, 0x2A, 0x2E, 0xDE, 0x73, 0x77, 0x1E, 0xDC}};

// SPDM base hash algorithm codes.
inline constexpr UINT32 SPDM_HASH_ALGO_SHA_256 = 1;
inline constexpr UINT32 SPDM_HASH_ALGO_SHA_384 = 2;

#pragma pack(push, 1)
// These bytes go into the event log as they stand, so the layout is a data format: resizing or
// inserting a field moves everything behind it. Packing rules out padding between fields.
typedef struct {
  // Device-security event data header shape: signature to device type.
  CHAR8 Signature[16];
  UINT16 Version;
  UINT16 Length;
  UINT32 SpdmHashAlgo;
  UINT32 DeviceType;
  // Counts the 20 bytes from DevicePathType through VendorGuid (1 + 1 + 2 + 16); the fields from
  // Reserved1 on lie outside the path.
  UINT32 DevicePathLength;
  // A single vendor-defined hardware device path node.
  UINT8 DevicePathType;
  UINT8 DevicePathSubType;
  UINT8 DevicePathNodeLength[2];
  EFI_GUID VendorGuid;
  // The reserved areas are never assigned and keep the zeros from InitializeEvent.
  UINT8 Reserved1[8];
  // The identity arrays must hold IDENTITY_A_SIZE, IDENTITY_B_SIZE and IDENTITY_C_SIZE bytes (5, 4
  // and 30), because the copies take their lengths from those constants.
  UINT8 IdentityA[5];
  UINT8 Reserved2[13];
  UINT8 IdentityB[4];
  UINT8 IdentityC[30];
  UINT8 Reserved3[16];
  UINT8 Measurement[96];
  // Zero-based indices from the walk; Channel counts within its socket and Dimm within its
  // channel.
  UINT8 Socket;
  UINT8 Reserved4;
  UINT8 Channel;
  UINT8 Dimm;
} PMEM_DEVICE_SECURITY_EVENT;
#pragma pack(pop)

// These checks stop the build when a field moves. IdentityB, for example, starts at 60 + 5 + 13 =
// 78.
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Version) == 16);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Length) == 18);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, SpdmHashAlgo) == 20);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, DeviceType) == 24);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, DevicePathLength) == 28);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, DevicePathType) == 32);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, DevicePathNodeLength) == 34);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, VendorGuid) == 36);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, IdentityA) == 60);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, IdentityB) == 78);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, IdentityC) == 82);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Measurement) == 128);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Socket) == 224);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Channel) == 226);
static_assert(OFFSET_OF(PMEM_DEVICE_SECURITY_EVENT, Dimm) == 227);
// Dimm at 227 is the last byte, so nothing trails it.
static_assert(sizeof(PMEM_DEVICE_SECURITY_EVENT) == 228);
