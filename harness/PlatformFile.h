// The platform file: what the host side hands the harness about one machine
// (the earlier boot phase's records, the other drivers' protocols, CMOS
// bytes), written by ferncliff-qemu from the simulator's own layout of that
// machine and read by the harness on the VM's volume. Both sides include
// this header; it uses only fixed-width types, little-endian throughout.
//
// On the volume the application harness starts from it is a file; for the
// harness dispatched from the firmware's DXE volume it is the raw section of
// a freeform file named PLATFORM_FILE_FFS_GUID in that volume.
//
// Layout: a header, then `EntryCount` entries, each an entry header and
// `Size` payload bytes, padded with zeros to a multiple of 8.
#pragma once

#include <Base.h>

#define PLATFORM_FILE_FFS_GUID                                                     \
  {                                                                                \
    0x496B93E6, 0xCBA6, 0x4309, { 0x8D, 0x85, 0x04, 0x27, 0x48, 0x6F, 0x2B, 0x14 } \
  }
#define PLATFORM_FILE_MAGIC "FCPLATF1"
#define PLATFORM_FILE_VERSION 1u
// Largest file the harness accepts; a real machine needs about 150 KiB.
#define PLATFORM_FILE_MAX_SIZE (4u * 1024 * 1024)

typedef struct {
  UINT8 Magic[8];
  UINT32 Version;
  UINT32 EntryCount;
} PLATFORM_FILE_HEADER;
static_assert(sizeof(PLATFORM_FILE_HEADER) == 16);

typedef struct {
  UINT32 Kind;
  UINT32 Size;  // payload bytes, padding not counted
} PLATFORM_ENTRY_HEADER;
static_assert(sizeof(PLATFORM_ENTRY_HEADER) == 8);

enum PLATFORM_ENTRY_KIND : UINT32 {
  // A record the earlier boot phase left in memory: UINT32 Id, UINT32
  // reserved, then its bytes. The harness copies it into pool.
  PlatformEntryBlob = 1,
  // A HOB appended to the HOB list: PLATFORM_HOB, its fix-ups, then the
  // HOB's bytes from its generic header on.
  PlatformEntryHob = 2,
  // A data protocol of another driver: EFI_GUID, then the interface record,
  // installed on a new handle.
  PlatformEntryProtocol = 3,
  // CMOS byte: UINT8 index, UINT8 value.
  PlatformEntryCmos = 4,
  // Dynamic BOOLEAN setting the PCD protocol must answer: PLATFORM_PCD_BOOL.
  PlatformEntryPcdBool = 5,
  // A Serial I/O instance that captures what it is sent: EFI_GUID device type.
  PlatformEntrySerialAdapter = 6,
  // The HOB list is left out of the configuration table while the driver
  // starts (no payload).
  PlatformEntryHobListUnlisted = 7,
  // Every TCG2 HashLogExtendEvent answers this status: UINT64.
  PlatformEntryTcg2Fail = 8,
};

typedef struct {
  UINT32 FixupCount;
  UINT32 Reserved;
  // Followed by FixupCount PLATFORM_HOB_FIXUP records.
} PLATFORM_HOB;

// The 64-bit word at Offset from the HOB's start receives the address of
// the blob with BlobId.
typedef struct {
  UINT32 Offset;
  UINT32 BlobId;
} PLATFORM_HOB_FIXUP;

typedef struct {
  EFI_GUID TokenSpace;
  UINT64 Token;
  UINT8 Value;
  UINT8 Reserved[7];
} PLATFORM_PCD_BOOL;
static_assert(sizeof(PLATFORM_PCD_BOOL) == 32);
