// Field layout of the two records the memory initialisation code leaves
// behind: the SysHost record and the system memory map. Both are byte-packed
// producer records read in place; every offset here is a byte offset from
// the start of the record, multi-byte values little-endian.
#pragma once

#include <Base.h>

inline constexpr UINT8 MAX_SOCKET = 4;
inline constexpr UINT8 MAX_CHANNEL = 8;  // per socket, the largest channel count
inline constexpr UINT8 MAX_DIMM = 2;     // per channel

// SysHost record.
inline constexpr UINTN SYSHOST_INTEGRITY_MODE = 66413;  // UINT32; 1 = integrity on
inline constexpr UINTN SYSHOST_MEASUREMENT_BASE = 2148;
inline constexpr UINTN SYSHOST_SOCKET_STRIDE = 16296;
inline constexpr UINTN SYSHOST_CHANNEL_STRIDE = 680;
inline constexpr UINTN SYSHOST_DIMM_STRIDE = 96;
inline constexpr UINTN PMEM_MEASUREMENT_SIZE = 96;
inline constexpr UINTN SYSHOST_MIN_SIZE = SYSHOST_INTEGRITY_MODE + sizeof(UINT32);

// System memory map.
inline constexpr UINTN MEMMAP_PMEM_PRESENT = 108;
inline constexpr UINTN MEMMAP_SOCKET_PRESENT = 8386;
inline constexpr UINTN MEMMAP_SOCKET_STRIDE = 6413;
inline constexpr UINTN MEMMAP_CHANNEL_ENABLED = 12135;
inline constexpr UINTN MEMMAP_CHANNEL_STRIDE = 332;
inline constexpr UINTN MEMMAP_DIMM_STRIDE = 157;
// Offsets within a DIMM entry, from the channel's enabled byte.
inline constexpr UINTN DIMM_ENTRY_PRESENT_A = 19;
inline constexpr UINTN DIMM_ENTRY_PRESENT_B = 20;
inline constexpr UINTN DIMM_ENTRY_IDENTITY_B = 66;
inline constexpr UINTN DIMM_ENTRY_IDENTITY_C = 70;
inline constexpr UINTN DIMM_ENTRY_IDENTITY_A = 104;
inline constexpr UINTN IDENTITY_A_SIZE = 5;
inline constexpr UINTN IDENTITY_B_SIZE = 4;
inline constexpr UINTN IDENTITY_C_SIZE = 30;

constexpr UINTN SysHostMeasurementOffset(UINTN Socket, UINTN Channel, UINTN Dimm) {
  return SYSHOST_MEASUREMENT_BASE + SYSHOST_SOCKET_STRIDE * Socket +
         SYSHOST_CHANNEL_STRIDE * Channel + SYSHOST_DIMM_STRIDE * Dimm;
}
constexpr UINTN MemMapSocketPresentOffset(UINTN Socket) {
  return MEMMAP_SOCKET_PRESENT + MEMMAP_SOCKET_STRIDE * Socket;
}
constexpr UINTN MemMapChannelEnabledOffset(UINTN Socket, UINTN Channel) {
  return MEMMAP_CHANNEL_ENABLED + MEMMAP_SOCKET_STRIDE * Socket + MEMMAP_CHANNEL_STRIDE * Channel;
}
// Offset of a DIMM entry's field, relative to the record's start.
constexpr UINTN MemMapDimmFieldOffset(UINTN Socket, UINTN Channel, UINTN Dimm, UINTN Field) {
  return MemMapChannelEnabledOffset(Socket, Channel) + MEMMAP_DIMM_STRIDE * Dimm + Field;
}

static_assert(SysHostMeasurementOffset(3, 7, 1) + PMEM_MEASUREMENT_SIZE - 1 == 55987);
static_assert(MemMapSocketPresentOffset(3) == 27625);
static_assert(MemMapChannelEnabledOffset(3, 7) == 33698);
static_assert(MemMapDimmFieldOffset(3, 7, 1, DIMM_ENTRY_IDENTITY_A) + IDENTITY_A_SIZE - 1 == 33963);
static_assert(SYSHOST_MIN_SIZE == 66417);

// Accessors over a record in memory.
inline UINT32 SysHostIntegrityMode(CONST VOID *SysHost) {
  CONST UINT8 *Field = (CONST UINT8 *)SysHost + SYSHOST_INTEGRITY_MODE;
  return (UINT32)Field[0] | ((UINT32)Field[1] << 8) | ((UINT32)Field[2] << 16) |
         ((UINT32)Field[3] << 24);
}
inline CONST UINT8 *SysHostMeasurement(CONST VOID *SysHost, UINTN Socket, UINTN Channel,
                                       UINTN Dimm) {
  return (CONST UINT8 *)SysHost + SysHostMeasurementOffset(Socket, Channel, Dimm);
}
inline UINT8 MemMapPmemPresent(CONST VOID *MemoryMap) {
  return ((CONST UINT8 *)MemoryMap)[MEMMAP_PMEM_PRESENT];
}
inline UINT8 MemMapSocketPresent(CONST VOID *MemoryMap, UINTN Socket) {
  return ((CONST UINT8 *)MemoryMap)[MemMapSocketPresentOffset(Socket)];
}
inline UINT8 MemMapChannelEnabled(CONST VOID *MemoryMap, UINTN Socket, UINTN Channel) {
  return ((CONST UINT8 *)MemoryMap)[MemMapChannelEnabledOffset(Socket, Channel)];
}
inline CONST UINT8 *MemMapDimmField(CONST VOID *MemoryMap, UINTN Socket, UINTN Channel, UINTN Dimm,
                                    UINTN Field) {
  return (CONST UINT8 *)MemoryMap + MemMapDimmFieldOffset(Socket, Channel, Dimm, Field);
}
