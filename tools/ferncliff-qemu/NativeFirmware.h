// The firmware image of a native run: a copy of Debian's OVMF with the
// harness (as a DXE driver), the machine's records and the driver's FFS file
// in its DXE volume, so that the firmware dispatches them itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/Ffs.h"

namespace ferncliff::qemu {

// The harness's file in the DXE volume and the records file it reads.
extern const char *const kHarnessFileGuid;

struct NativeParts {
  std::string ovmf;     // OVMF_CODE*.fd
  std::string harness;  // FerncliffHarnessDxe.efi
  // FerncliffMeasurement.ffs as the image build made it; "" for a firmware
  // that was built with the driver.
  std::string driver_ffs;
  std::vector<uint8_t> platform;
  // The harness waits for the TCG2 protocol too, when it must wrap it
  // before the driver runs.
  bool harness_needs_tcg2 = false;
  // And for SMM Base2 on an SMM build, which publishes it later in DXE than
  // the driver would otherwise be dispatched: a platform's driver finds it.
  bool harness_needs_smm_base2 = false;
};

// Throws ferncliff::fv::Refused when OVMF's layout is not understood or the
// files do not fit, std::runtime_error when a file cannot be read, and
// ferncliff::fv::Stopped when `stop` says so during the compression.
std::vector<uint8_t> BuildNativeFirmware(const NativeParts &parts, const fv::StopAsked &stop = {});

// The driver's file (named by its file GUID) in the firmware's DXE volume,
// byte for byte; empty when the volume has none. Throws as above.
std::vector<uint8_t> DriverFileIn(const std::string &ovmf);

}  // namespace ferncliff::qemu
