// The TCG EFI protocol for a TPM 1.2.
#pragma once

#include <Uefi.h>

// Declares the interface for measuring data into a TPM 1.2 and recording the measurements in an
// event log. A caller locates the protocol by this GUID, uses StatusCheck to learn whether a TPM
// is usable, then hashes, logs and extends in one step with HashLogExtendEvent or separately
// through the other calls. Events travel as a packed header followed directly by their data.
inline constexpr EFI_GUID gEfiTcgProtocolGuid = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

typedef struct _EFI_TCG_PROTOCOL EFI_TCG_PROTOCOL;

typedef UINT32 TCG_ALGORITHM_ID;
#define TPM_ALG_SHA 0x00000004u

#define SHA1_DIGEST_SIZE 20

typedef struct {
  UINT8 digest[SHA1_DIGEST_SIZE];
} TCG_DIGEST;

typedef struct {
  UINT8 Major;
  UINT8 Minor;
  UINT8 RevMajor;
  UINT8 RevMinor;
} TCG_VERSION;

// All members are bytes or structures of bytes, so there is no padding between them. A TPM is
// usable when TPMPresentFlag is set and TPMDeactivatedFlag is clear.
typedef struct {
  UINT8 Size;
  TCG_VERSION StructureVersion;
  TCG_VERSION ProtocolSpecVersion;
  UINT8 HashAlgorithmBitmap;
  BOOLEAN TPMPresentFlag;
  BOOLEAN TPMDeactivatedFlag;
} TCG_EFI_BOOT_SERVICE_CAPABILITY;

#pragma pack(push, 1)
typedef struct {
  UINT32 PCRIndex;
  UINT32 EventType;
  TCG_DIGEST Digest;
  UINT32 EventSize;
} TCG_PCR_EVENT_HDR;

typedef struct {
  UINT32 PCRIndex;
  UINT32 EventType;
  TCG_DIGEST Digest;
  UINT32 EventSize;
  // First byte of variable-length data. Allocate sizeof(TCG_PCR_EVENT_HDR) + EventSize, since
  // sizeof(TCG_PCR_EVENT) already counts one data byte: 10 bytes of data need 32 + 10 = 42, not
  // 43. EventSize counts the data alone.
  UINT8 Event[1];
} TCG_PCR_EVENT;
#pragma pack(pop)
static_assert(sizeof(TCG_PCR_EVENT_HDR) == 32);
static_assert(OFFSET_OF(TCG_PCR_EVENT, Digest) == 8);
static_assert(OFFSET_OF(TCG_PCR_EVENT, EventSize) == 28);
static_assert(OFFSET_OF(TCG_PCR_EVENT, Event) == 32);
static_assert(sizeof(TCG_PCR_EVENT) == 33);

typedef EFI_STATUS(EFIAPI *EFI_TCG_STATUS_CHECK)(EFI_TCG_PROTOCOL *This,
                                                 TCG_EFI_BOOT_SERVICE_CAPABILITY *Capability,
                                                 UINT32 *TCGFeatureFlags,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_ALL)(EFI_TCG_PROTOCOL *This, UINT8 *HashData,
                                             UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                             UINT64 *HashedDataLen, UINT8 **HashedDataResult);
typedef EFI_STATUS(EFIAPI *EFI_TCG_LOG_EVENT)(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *TCGLogData,
                                              UINT32 *EventNumber, UINT32 Flags);
// Sends a raw TPM command block and receives the raw response, so the caller builds and parses the
// TPM's big-endian fields itself.
typedef EFI_STATUS(EFIAPI *EFI_TCG_PASS_THROUGH_TO_TPM)(EFI_TCG_PROTOCOL *This,
                                                        UINT32 TpmInputParameterBlockSize,
                                                        UINT8 *TpmInputParameterBlock,
                                                        UINT32 TpmOutputParameterBlockSize,
                                                        UINT8 *TpmOutputParameterBlock);
// HashData is a physical address, not a pointer as in HashAll. PCRIndex, EventType and the event
// data come from TCGLogData.
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_LOG_EXTEND_EVENT)(
    EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
    TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
    EFI_PHYSICAL_ADDRESS *EventLogLastEntry);

struct _EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK StatusCheck;
  EFI_TCG_HASH_ALL HashAll;
  EFI_TCG_LOG_EVENT LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
static_assert(OFFSET_OF(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 32);
