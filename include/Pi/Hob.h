// Hand-off block (HOB) records, laid out as the earlier boot phase hands them over.
#pragma once

#include <Base.h>

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

typedef UINT32 EFI_BOOT_MODE;

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// Memory allocation HOB: a range of memory the earlier boot phase allocated.
typedef struct {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;  // an EFI_MEMORY_TYPE
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 24);

// GUID extension HOB: the data follows the name, 24 bytes after the start.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(OFFSET_OF(EFI_HOB_GUID_TYPE, Name) == 8);

// Read byte by byte: after a HOB whose length is not a multiple of 8, every
// later HOB of the list is misaligned.
#define HOB_READ16(Address) \
  ((UINT16)(((const UINT8 *)(Address))[0] | ((const UINT8 *)(Address))[1] << 8))
#define GET_HOB_TYPE(Hob) \
  HOB_READ16((const UINT8 *)(Hob) + OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobType))
#define GET_HOB_LENGTH(Hob) \
  HOB_READ16((const UINT8 *)(Hob) + OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength))
#define GET_GUID_HOB_NAME(GuidHob) \
  ((const EFI_GUID *)((const UINT8 *)(GuidHob) + OFFSET_OF(EFI_HOB_GUID_TYPE, Name)))
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE)))
