// The server as the driver finds it: CMOS, the Super I/O chip with its two
// COM ports, the host bridge at 0:0.0, the trace device behind its bridge
// path, and the boot processor's IA32_APIC_BASE. Tests that want the whole
// board attach it in one call and vary it through the options.
#pragma once

#include <cstdint>
#include <string>

#include "sim/Cmos.h"
#include "sim/HostBridge.h"
#include "sim/SuperIo.h"
#include "sim/TracePath.h"
#include "sim/Uart16550.h"

namespace sim {

class Machine;

struct PlatformOptions {
  // CMOS bytes the firmware setup leaves: the debug level mask (0x7A..0x7D,
  // least significant first) and the COM baud select (0x6F).
  uint32_t cmos_debug_level = 0;
  uint8_t cmos_baud_select = 0;
  bool super_io = true;  // false: nothing at 0x4E/0x4F
  bool com1 = true;      // a UART at 0x3F8
  bool com2 = true;      // a UART at 0x2F8
  Uart16550::Fifo fifo = Uart16550::Fifo::kWorking;
  bool strict_fifo = false;  // host bridge byte 0xFC
  bool trace_path = true;    // false: no trace device; the processor setting still applies
  TracePathOptions trace;
};

// The devices attached; absent ones are null. The machine owns them all.
struct StandardPlatform {
  Cmos *cmos = nullptr;
  SuperIo *super_io = nullptr;
  Uart16550 *com1 = nullptr;
  Uart16550 *com2 = nullptr;
  HostBridge *host_bridge = nullptr;
  TracePath *trace_path = nullptr;

  StandardPlatform(const Machine &machine) : machine_(&machine) {}
  ~StandardPlatform();
  StandardPlatform(const StandardPlatform &) = delete;
  StandardPlatform &operator=(const StandardPlatform &) = delete;

 private:
  const Machine *machine_;
};

StandardPlatform &AddStandardPlatform(Machine &machine, const PlatformOptions &options = {});
// The platform AddStandardPlatform attached to this machine, or null.
const StandardPlatform *FindStandardPlatform(const Machine &machine);

}  // namespace sim
