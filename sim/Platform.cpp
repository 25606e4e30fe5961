/*
 * Assembles the simulated board on a machine and remembers which board belongs to which machine.
 * AddStandardPlatform seeds CMOS, attaches the devices the options ask for and enters the record
 * in a process-wide map; FindStandardPlatform reads that map, and the record's destructor removes
 * its entry.
 */
#include "sim/Platform.h"

#include <map>

#include "sim/Machine.h"

namespace sim {
namespace {

constexpr uint8_t kCmosDebugLevel = 0x7A;
constexpr uint8_t kCmosBaudSelect = 0x6F;

std::map<const Machine *, StandardPlatform *> &Platforms() {
  static std::map<const Machine *, StandardPlatform *> platforms;
  return platforms;
}

}  // namespace

// The machine owns the platform record and destroys it with itself, so a
// later machine at the same address never finds a stale one.
StandardPlatform::~StandardPlatform() {
  // Adding a second platform to a machine replaces the map entry, so the first record must not
  // erase an entry that now points to the other.
  auto it = Platforms().find(machine_);
  if (it != Platforms().end() && it->second == this) Platforms().erase(it);
}

StandardPlatform &AddStandardPlatform(Machine &machine, const PlatformOptions &options) {
  StandardPlatform &platform = machine.Make<StandardPlatform>(machine);
  platform.cmos = &machine.AddIoDevice<Cmos>();
  for (uint8_t i = 0; i < 4; i++) {
    // A level of 0x80000042 puts 0x42 at 0x7A and 0x80 at 0x7D.
    platform.cmos->Set((uint8_t)(kCmosDebugLevel + i),
                       (uint8_t)(options.cmos_debug_level >> (8 * i)));
  }
  platform.cmos->Set(kCmosBaudSelect, options.cmos_baud_select);
  if (options.super_io) platform.super_io = &machine.AddIoDevice<SuperIo>();
  if (options.com1) platform.com1 = &machine.AddIoDevice<Uart16550>(0x3F8, options.fifo);
  if (options.com2) platform.com2 = &machine.AddIoDevice<Uart16550>(0x2F8, options.fifo);
  platform.host_bridge = &machine.Pci().Add<HostBridge>(0, 0);
  platform.host_bridge->SetStrictFifo(options.strict_fifo);
  if (options.trace_path) {
    platform.trace_path = &AddTracePath(machine, options.trace);
  } else {
    SetBootProcessor(machine, options.trace.boot_processor);
  }
  Platforms()[&machine] = &platform;
  return platform;
}

const StandardPlatform *FindStandardPlatform(const Machine &machine) {
  auto it = Platforms().find(&machine);
  return it == Platforms().end() ? nullptr : it->second;
}

}  // namespace sim
