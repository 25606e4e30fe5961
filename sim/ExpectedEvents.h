// What the measurement walk must log for given records: the simulator's own
// reading of the SysHost record and the memory map, written from their
// documented layouts and not from the driver's constants, so that a wrong
// offset in the driver shows as a mismatch instead of being matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Field offsets of the two records, as the memory initialisation code lays
// them out.
namespace records {
inline constexpr size_t kSysHostIntegrityMode = 66413;
inline constexpr size_t kMemoryMapPmemPresent = 108;
inline constexpr size_t SysHostMeasurement(unsigned s, unsigned c, unsigned d) {
  return 2148 + 16296 * s + 680 * c + 96 * d;
}
inline constexpr size_t SocketPresent(unsigned s) { return 8386 + 6413 * s; }
inline constexpr size_t ChannelEnabled(unsigned s, unsigned c) {
  return 12135 + 6413 * s + 332 * c;
}
// A DIMM entry's fields lie at these offsets from ChannelEnabled + 157 * d.
inline constexpr size_t DimmEntry(unsigned s, unsigned c, unsigned d) {
  return ChannelEnabled(s, c) + 157 * d;
}
inline constexpr size_t kDimmPresentA = 19;
inline constexpr size_t kDimmPresentB = 20;
inline constexpr size_t kDimmIdentityB = 66;   // 4 bytes, then identity C (30 bytes)
inline constexpr size_t kDimmIdentityA = 104;  // 5 bytes
}  // namespace records

struct ExpectedEvent {
  unsigned socket = 0, channel = 0, dimm = 0;
  std::vector<uint8_t> record;  // the 228-byte event data
  std::vector<uint8_t> hashed;  // the 96 bytes measured into PCR 2
};

// The event record of the DIMM at (s, c, d), read from the raw records.
std::vector<uint8_t> ExpectedEventRecord(const uint8_t *memory_map, const uint8_t *syshost,
                                         unsigned s, unsigned c, unsigned d);

// Every event of one walk in log order, for a channel count as the system
// info record gives it (more than 8 counts as 8), when every measurement
// succeeds.
std::vector<ExpectedEvent> ExpectedEvents(const uint8_t *memory_map, const uint8_t *syshost,
                                          unsigned channel_count);

}  // namespace sim
