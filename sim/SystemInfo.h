// System info protocol stand-in: a plain data record published by "the
// system info driver", whose byte 355 is DdrMaxCh.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/PageBytes.h"

namespace sim {

class Machine;

inline constexpr std::size_t kSystemInfoDdrMaxCh = 355;

struct SystemInfoRecord {
  PageBytes bytes = PageBytes(1024);
  uint8_t &DdrMaxCh() { return bytes[kSystemInfoDdrMaxCh]; }
};

// Publishes a record with the given DdrMaxCh on a new handle.
SystemInfoRecord &AddSystemInfo(Machine &machine, uint8_t ddr_max_ch = 8);

}  // namespace sim
