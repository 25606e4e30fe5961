// Firmware interfaces the platform harness (and the capture application)
// use beyond what the driver needs: loaded images, file systems, firmware
// volumes, device paths, console text output, the DXE services' memory
// space map and PCI I/O, in the published UEFI and PI layouts.
#pragma once

#include <Uefi.h>

// The harness plays the platform: it keeps its own copies of the
// identifiers it publishes or looks up, written from the published UEFI, PI
// and TCG definitions, so that a wrong driver constant cannot be matched here.
inline constexpr EFI_GUID gHarnessHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gHarnessEndOfDxeEventGroupGuid = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
inline constexpr EFI_GUID gHarnessSerialIoProtocolGuid = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};
inline constexpr EFI_GUID gHarnessPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
inline constexpr EFI_GUID gHarnessTcg2ProtocolGuid = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
inline constexpr EFI_GUID gHarnessSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
inline constexpr EFI_GUID gHarnessTcgProtocolGuid = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
inline constexpr EFI_GUID gHarnessLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gHarnessSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gHarnessFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gHarnessDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gHarnessDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr EFI_GUID gHarnessFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
inline constexpr EFI_GUID gHarnessPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
} HARNESS_LOADED_IMAGE;
static_assert(OFFSET_OF(HARNESS_LOADED_IMAGE, DeviceHandle) == 24);
static_assert(OFFSET_OF(HARNESS_LOADED_IMAGE, LoadOptionsSize) == 48);
static_assert(OFFSET_OF(HARNESS_LOADED_IMAGE, LoadOptions) == 56);

typedef struct _HARNESS_FILE HARNESS_FILE;
struct _HARNESS_FILE {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)
  (HARNESS_FILE *This, HARNESS_FILE **NewHandle, CONST CHAR16 *FileName, UINT64 OpenMode,
   UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(HARNESS_FILE *This);
  EFI_STATUS(EFIAPI *Delete)(HARNESS_FILE *This);
  EFI_STATUS(EFIAPI *Read)(HARNESS_FILE *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(HARNESS_FILE *This, UINTN *BufferSize, CONST VOID *Buffer);
  VOID *GetPosition;
  VOID *SetPosition;
  EFI_STATUS(EFIAPI *GetInfo)
  (HARNESS_FILE *This, CONST EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
};
#define HARNESS_FILE_MODE_READ 0x0000000000000001ull
#define HARNESS_FILE_MODE_WRITE 0x0000000000000002ull
#define HARNESS_FILE_MODE_CREATE 0x8000000000000000ull
#define HARNESS_FILE_DIRECTORY 0x0000000000000010ull

typedef struct {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} HARNESS_FILE_INFO;
static_assert(OFFSET_OF(HARNESS_FILE_INFO, FileSize) == 8);

typedef struct {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(VOID *This, HARNESS_FILE **Root);
} HARNESS_SIMPLE_FILE_SYSTEM;

// Device path nodes.
#define HARNESS_MEDIA_DEVICE_PATH 0x04
#define HARNESS_MEDIA_FILEPATH_DP 0x04
#define HARNESS_MEDIA_PIWG_FW_FILE_DP 0x06  // followed by the file's name GUID
#define HARNESS_END_DEVICE_PATH_TYPE 0x7F
#define HARNESS_END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

// Firmware volume: only a section of a file is read.
#define HARNESS_SECTION_RAW 0x19
typedef struct _HARNESS_FIRMWARE_VOLUME2 HARNESS_FIRMWARE_VOLUME2;
struct _HARNESS_FIRMWARE_VOLUME2 {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_STATUS(EFIAPI *ReadSection)
  (HARNESS_FIRMWARE_VOLUME2 *This, CONST EFI_GUID *NameGuid, UINT8 SectionType,
   UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
};
static_assert(OFFSET_OF(HARNESS_FIRMWARE_VOLUME2, ReadSection) == 24);

typedef struct {
  VOID *Reset;
  EFI_STATUS(EFIAPI *OutputString)(VOID *This, CONST CHAR16 *String);
} HARNESS_TEXT_OUTPUT;

// DXE services: only the memory space map is read.
typedef enum {
  HarnessGcdMemoryTypeNonExistent,
  HarnessGcdMemoryTypeReserved,
  HarnessGcdMemoryTypeSystemMemory,
  HarnessGcdMemoryTypeMemoryMappedIo,
  HarnessGcdMemoryTypePersistent,
  HarnessGcdMemoryTypeMoreReliable,
  HarnessGcdMemoryTypeUnaccepted,
} HARNESS_GCD_MEMORY_TYPE;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  HARNESS_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} HARNESS_GCD_MEMORY_SPACE_DESCRIPTOR;
static_assert(sizeof(HARNESS_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  EFI_STATUS(EFIAPI *GetMemorySpaceMap)
  (UINTN *NumberOfDescriptors, HARNESS_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
} HARNESS_DXE_SERVICES;
static_assert(OFFSET_OF(HARNESS_DXE_SERVICES, GetMemorySpaceMap) == 72);

// PCI I/O: the harness asks each instance only where it sits.
typedef struct {
  VOID *Functions[14];  // PollMem .. Flush
  EFI_STATUS(EFIAPI *GetLocation)
  (VOID *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function);
} HARNESS_PCI_IO;
static_assert(OFFSET_OF(HARNESS_PCI_IO, GetLocation) == 112);
