/*
 * Builds a system info record of patterned bytes with a chosen DdrMaxCh, declares its memory to
 * the machine and publishes it as a protocol.
 */
#include "sim/SystemInfo.h"

#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"

namespace sim {

SystemInfoRecord &AddSystemInfo(Machine &machine, uint8_t ddr_max_ch) {
  // Stops the build if 355 and the library's own offsets drift apart.
  static_assert(kSystemInfoDdrMaxCh ==
                SYSTEM_INFO_CPU_CSR_ACCESS_VAR + CPU_CSR_ACCESS_VAR_DDR_MAX_CH);
  SystemInfoRecord &record = machine.Make<SystemInfoRecord>();
  // Fill the other bytes so a wrong offset reads something other than 0.
  for (size_t i = 0; i < record.bytes.size(); i++) record.bytes[i] = (uint8_t)(0x40 + i);
  // Must follow the fill, which leaves 0xA3 here (0x40 + 355, cut to a byte).
  record.DdrMaxCh() = ddr_max_ch;
  machine.AddFirmwareMemory(record.bytes.data(), record.bytes.size(), EfiBootServicesData);
  machine.InstallProtocol(kSystemInfoProtocolGuid, record.bytes.data());
  return record;
}

}  // namespace sim
