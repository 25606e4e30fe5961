// Publishes the socket interconnect's host data, handed over by the earlier
// boot phase in three GUID HOBs, as one record behind the interconnect
// host-data protocol, unless another driver has published it already.
#pragma once

#include <Uefi.h>

// Interface: the host-data record (data only, no functions).
inline constexpr EFI_GUID gXslHostDataProtocolGuid = {
    0x76C8DFCE, 0x9908, 0x4FC2, {0x98, 0x2F, 0x6C, 0x03, 0x02, 0xDC, 0x2F, 0x6C}};

// The HOBs whose data fills the record's three parts, in record order.
inline constexpr EFI_GUID gXslHostDataPart1HobGuid = {
    0x3C1526FF, 0xD33E, 0x4BA8, {0x97, 0x0D, 0x4B, 0x9F, 0x28, 0x92, 0x50, 0xA5}};
inline constexpr EFI_GUID gXslHostDataPart2HobGuid = {
    0x7080648F, 0x430E, 0x430C, {0xBC, 0x7A, 0x66, 0x25, 0xD4, 0x58, 0x3B, 0x74}};
inline constexpr EFI_GUID gXslHostDataPart3HobGuid = {
    0xAC45D3D6, 0xA36E, 0x43A6, {0xAD, 0x17, 0x0A, 0x45, 0xBB, 0x47, 0xBE, 0xD6}};

// The parts follow each other with no gap; their inner layout is the
// producer's.
inline constexpr UINTN XSL_HOST_DATA_PART1_SIZE = 589;
inline constexpr UINTN XSL_HOST_DATA_PART2_SIZE = 9178;
inline constexpr UINTN XSL_HOST_DATA_PART3_SIZE = 702;
inline constexpr UINTN XSL_HOST_DATA_PART1_OFFSET = 0;
inline constexpr UINTN XSL_HOST_DATA_PART2_OFFSET =
    XSL_HOST_DATA_PART1_OFFSET + XSL_HOST_DATA_PART1_SIZE;
inline constexpr UINTN XSL_HOST_DATA_PART3_OFFSET =
    XSL_HOST_DATA_PART2_OFFSET + XSL_HOST_DATA_PART2_SIZE;
inline constexpr UINTN XSL_HOST_DATA_SIZE = XSL_HOST_DATA_PART3_OFFSET + XSL_HOST_DATA_PART3_SIZE;
inline constexpr UINTN XSL_HOST_DATA_PAGES = 3;
static_assert(XSL_HOST_DATA_PART3_OFFSET == 9767);
static_assert(EFI_SIZE_TO_PAGES(XSL_HOST_DATA_SIZE) == XSL_HOST_DATA_PAGES);

// The protocol's interface as LocateProtocol gives it; null while the
// protocol is neither found nor installed by this library.
extern VOID *mXslHostData;

// EFI_SUCCESS when the protocol already exists (nothing else is done) or
// was installed here. EFI_NOT_FOUND, after one assertion per missing HOB,
// when any of the three HOBs is missing: nothing is published or allocated.
// The allocation's error when the pages are refused. When the installation
// is refused the pages are given back and the status of that release is
// returned. ImageHandle and SystemTable are not read.
EFI_STATUS EFIAPI XslHostDataLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
