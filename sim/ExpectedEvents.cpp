/*
 * Rebuilds, from the raw memory map and SysHost bytes, the records a measurement walk should log.
 * ExpectedEvents goes through sockets, channels and DIMMs in that order, skips those the map marks
 * absent or disabled, and pairs each record from ExpectedEventRecord with its 96 measured bytes.
 * Neither function is given a buffer length, so both inputs must cover the offsets read.
 */
#include "sim/ExpectedEvents.h"

#include <algorithm>
#include <cstring>

#include "sim/RecordLayout.h"

namespace sim {

std::vector<uint8_t> ExpectedEventRecord(const uint8_t *memory_map, const uint8_t *syshost,
                                         unsigned s, unsigned c, unsigned d) {
  std::vector<uint8_t> r(228, 0);
  // The 15 characters and their terminating NUL fill bytes 0 to 15.
  std::memcpy(&r[0], "Tavir ORLAN Sec", 16);
  // Fields are little-endian and the record starts zeroed, so just the nonzero bytes are set: 0x80
  // in r[27] alone makes the 32-bit value at 24 equal 0x80000000.
  r[18] = 228;   // length
  r[20] = 2;     // SHA-384
  r[27] = 0x80;  // device type 0x80000000
  r[28] = 20;    // device path length
  r[32] = 1;     // hardware device path
  r[33] = 4;     // vendor-defined
  r[34] = 20;    // the node's own length
  const uint8_t vendor[16] = {0x67, 0xDC, 0x9B, 0x42, 0x59, 0x51, 0x16, 0x49,
                              0x93, 0x2A, 0x2E, 0xDE, 0x73, 0x77, 0x1E, 0xDC};
  std::memcpy(&r[36], vendor, 16);
  std::memcpy(&r[60], memory_map + layout::DimmFieldOffset(s, c, d, layout::kDimmIdentityA), 5);
  std::memcpy(&r[78], memory_map + layout::DimmFieldOffset(s, c, d, layout::kDimmIdentityB), 34);
  // Ends at 128 + 96 = 224, where the position bytes begin.
  std::memcpy(&r[128], syshost + layout::MeasurementOffset(s, c, d), 96);
  r[224] = (uint8_t)s;
  r[226] = (uint8_t)c;
  r[227] = (uint8_t)d;
  return r;
}

std::vector<ExpectedEvent> ExpectedEvents(const uint8_t *memory_map, const uint8_t *syshost,
                                          unsigned channel_count) {
  std::vector<ExpectedEvent> events;
  unsigned channels = std::min(channel_count, 8u);
  for (unsigned s = 0; s < 4; s++) {
    if (memory_map[layout::SocketPresentOffset(s)] == 0) continue;
    for (unsigned c = 0; c < channels; c++) {
      if (memory_map[layout::ChannelEnabledOffset(s, c)] == 0) continue;
      for (unsigned d = 0; d < 2; d++) {
        if (memory_map[layout::DimmFieldOffset(s, c, d, layout::kDimmEnableA)] == 0 ||
            memory_map[layout::DimmFieldOffset(s, c, d, layout::kDimmEnableB)] == 0) {
          continue;
        }
        const uint8_t *measured = syshost + layout::MeasurementOffset(s, c, d);
        events.push_back({s, c, d, ExpectedEventRecord(memory_map, syshost, s, c, d),
                          std::vector<uint8_t>(measured, measured + 96)});
      }
    }
  }
  return events;
}

}  // namespace sim
