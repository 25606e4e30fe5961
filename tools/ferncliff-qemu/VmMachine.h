// One machine file on the real-firmware bed: the machine as the VM can
// present it, and the platform file that tells the harness how to lay it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace ferncliff::qemu {

enum class TpmKind { kNone, kTpm2, kTpm12 };

struct VmMachine {
  MachineConfig written;  // as the machine file has it
  MachineConfig config;   // adjusted to what the VM presents
  // What was changed and why, one sentence each.
  std::vector<std::string> adjustments;
  TpmKind tpm = TpmKind::kTpm2;
};

// The machine as the VM (q35, OVMF, swtpm, the trace path of QEMU's own
// devices) presents it: what it cannot present as written is set to what it
// presents, and said.
// Natively (`native`) the driver runs during the firmware's own DXE phase.
// An SMM build (`smm`) publishes SMM Base2, and the driver runs outside
// SMM; any other has no SMM Base2.
VmMachine AdjustForVm(const MachineConfig &machine, bool native, bool smm);

// The platform file for a machine laid out by `session`, read from the
// simulated machine just before the driver starts there (the `prepare` hook
// of BootSession::Run): the same HOB bytes, records and protocol data the
// simulated driver sees.
std::vector<uint8_t> ExportPlatform(const BootSession &session, sim::Machine &machine);

}  // namespace ferncliff::qemu
