// The TCG2 EFI protocol for a TPM 2.0.
#pragma once

#include <Uefi.h>

// Declares the interface for measuring data into a TPM 2.0, whose PCRs can exist in several banks,
// one per hash algorithm. A caller locates the protocol by this GUID, reads the capability record
// to learn which algorithms and log formats are supported, then passes data and an event to
// HashLogExtendEvent, which extends the active banks and logs the event. Further calls fetch the
// log, submit raw commands and change the active banks.
inline constexpr EFI_GUID gEfiTcg2ProtocolGuid = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

typedef struct _EFI_TCG2_PROTOCOL EFI_TCG2_PROTOCOL;

typedef struct {
  UINT8 Major;
  UINT8 Minor;
} EFI_TCG2_VERSION;

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

// As a bitmap, SupportedEventLogs may hold both bits, 0x3, but GetEventLog is asked for one format
// at a time.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

// Each algorithm is one bit, so a set of banks is an OR of them: 0x6 means SHA-256 and SHA-384.
// These are not the TPM_ALG_ identifiers at the end of the header, where SHA-256 is 0x000B;
// convert between the two explicitly.
#define EFI_TCG2_BOOT_HASH_ALG_SHA1 0x00000001u
#define EFI_TCG2_BOOT_HASH_ALG_SHA256 0x00000002u
#define EFI_TCG2_BOOT_HASH_ALG_SHA384 0x00000004u
#define EFI_TCG2_BOOT_HASH_ALG_SHA512 0x00000008u
#define EFI_TCG2_BOOT_HASH_ALG_SM3_256 0x00000010u

// HashLogExtendEvent flags.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
// Tells the firmware that the data is a PE/COFF image, to be hashed by the image-hashing rules
// rather than as a flat buffer. It can be combined with EFI_TCG2_EXTEND_ONLY, giving 0x11.
#define PE_COFF_IMAGE 0x0000000000000010ull

// Not packed: the capability record uses natural alignment.
typedef struct {
  // The caller sets this to the size of its buffer before calling GetCapability, so the firmware
  // knows how much it may fill in.
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
} EFI_TCG2_BOOT_SERVICE_CAPABILITY;
// The first five bytes are Size and two versions; three bytes of padding then bring the UINT32
// bitmap to offset 8. Packing this record would move it to 5 and misread all that follows.
static_assert(OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;

#define EFI_TCG2_EVENT_HEADER_VERSION 1

#pragma pack(push, 1)
// Packing puts PCRIndex at offset 6, right after the 16-bit version, so it is not aligned to four
// bytes. Access it through the structure, not through a plain UINT32 pointer.
typedef struct {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
} EFI_TCG2_EVENT_HEADER;

typedef struct {
  // Counts the whole event: this field, the header and the data. For 10 bytes of data it is 4 + 14
  // + 10 = 28, whereas EventSize in the TPM 1.2 event would be 10.
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
} EFI_TCG2_EVENT;
#pragma pack(pop)
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(OFFSET_OF(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(OFFSET_OF(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(OFFSET_OF(EFI_TCG2_EVENT_HEADER, EventType) == 10);
static_assert(OFFSET_OF(EFI_TCG2_EVENT, Header) == 4);
static_assert(OFFSET_OF(EFI_TCG2_EVENT, Event) == 18);
static_assert(sizeof(EFI_TCG2_EVENT) == 19);

typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *Capability);
// EventLogLastEntry receives the start of the last entry, not the end of the log, so a reader must
// still parse that entry to find where the log stops.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 *ActivePcrBanks);
// The change takes effect after a restart, not at once; GetResultOfSetActivePcrBanks reports on
// the following boot how the request went.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent,
                                                                        UINT32 *Response);

struct _EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(OFFSET_OF(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);

// TPM 2.0 algorithm identifiers.
#define TPM_ALG_SHA1 0x0004
#define TPM_ALG_SHA256 0x000B
#define TPM_ALG_SHA384 0x000C
#define TPM_ALG_SHA512 0x000D
#define TPM_ALG_SM3_256 0x0012
