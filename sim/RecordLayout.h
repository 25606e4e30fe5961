// The layout of the two records the memory initialisation code leaves for
// DXE, the SysHost record and the system memory map, as the simulator knows
// it: written from their descriptions, never from the driver's headers, so
// that an offset the driver gets wrong is not repeated here. The producers
// lay the records with it and the expected events are read back with it.
#pragma once

#include <cstddef>

namespace sim::layout {

inline constexpr size_t kIntegrityMode = 66413;  // SysHost, UINT32
inline constexpr size_t kPmemPresent = 108;      // memory map
// Offsets of a DIMM entry's fields from DimmFieldOffset(s, c, d, 0).
inline constexpr size_t kDimmEnableA = 19;
inline constexpr size_t kDimmEnableB = 20;
inline constexpr size_t kDimmIdentityB = 66;   // 4 bytes
inline constexpr size_t kDimmIdentityC = 70;   // 30 bytes, right after B
inline constexpr size_t kDimmIdentityA = 104;  // 5 bytes
inline constexpr size_t kSysHostSlot = 7;      // of the static pointer table

constexpr size_t MeasurementOffset(size_t s, size_t c, size_t d) {
  return 2148 + 16296 * s + 680 * c + 96 * d;
}
constexpr size_t SocketPresentOffset(size_t s) { return 8386 + 6413 * s; }
constexpr size_t ChannelEnabledOffset(size_t s, size_t c) { return 12135 + 6413 * s + 332 * c; }
constexpr size_t DimmFieldOffset(size_t s, size_t c, size_t d, size_t field) {
  return ChannelEnabledOffset(s, c) + 157 * d + field;
}

}  // namespace sim::layout
