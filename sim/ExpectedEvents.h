// What the measurement walk must log for given records: the simulator's own
// reading of the SysHost record and the memory map (sim/RecordLayout.h), not
// the driver's, so that a wrong offset in the driver shows as a mismatch
// instead of being matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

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
