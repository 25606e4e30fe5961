// The firmware builds a run can boot, by the name --firmware takes: Debian's
// prebuilt OVMF, and the EDK II builds of scripts/build-ovmf (Debian's edk2
// source with q35's PCI Express window at the driver's 0x80000000 and the
// driver built in through its integration INF), with what the run must know
// of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferncliff::qemu {

struct Firmware {
  std::string name;
  std::string code, vars;  // the flash images: code read-only, a copy of vars
  // Where the firmware puts q35's PCI Express configuration window.
  uint64_t config_base = 0xB0000000;
  // The DXE volume holds the driver, built by EDK II from the integration
  // INF: the firmware boots natively only, the shipped image as it is.
  bool driver_built_in = false;
  // A DEBUG build: its core reports on the debug console (port 0x402), and
  // asserts on misuse of its services.
  bool debug_build = false;
};

// The names --firmware takes, the default first, and what each is.
std::vector<std::string> FirmwareNames();
std::string FirmwareHelp();

// The build called `name`; `cache` is the folder scripts/setup and
// scripts/build-ovmf fill. Throws std::invalid_argument for a name not in
// FirmwareNames(), MissingTool (Vm.h) when the build's files are missing.
Firmware FindFirmware(const std::string &name, const std::string &cache);

}  // namespace ferncliff::qemu
