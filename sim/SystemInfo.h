// System info protocol stand-in: a plain data record published by "the
// system info driver", whose byte 355 is DdrMaxCh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

class Machine;

inline constexpr std::size_t kSystemInfoDdrMaxCh = 355;

struct SystemInfoRecord {
  std::array<uint8_t, 1024> bytes{};
  uint8_t &DdrMaxCh() { return bytes[kSystemInfoDdrMaxCh]; }
};

// Publishes a record with the given DdrMaxCh on a new handle.
SystemInfoRecord &AddSystemInfo(Machine &machine, uint8_t ddr_max_ch = 8);

}  // namespace sim
