// The firmware builds a run can boot, by the name --firmware takes:
// Debian's prebuilt OVMF (4 MB and 2 MB, each without and with SMM), the
// EDK II builds of scripts/build-ovmf (Debian's edk2 source with q35's PCI
// Express window at the driver's 0x80000000 and the driver built in through
// its integration INF), or a user's own CODE.fd[,VARS.fd]; with what the
// run must know of each and the QEMU options it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferncliff::qemu {

struct Firmware {
  std::string name;        // the build's, or CODE[,VARS] as given
  std::string code, vars;  // the flash images: code read-only, a copy of vars
  // A variable store with Microsoft's keys enrolled (Secure Boot on), into a
  // copy of which --secure-boot enrols the run's key; "" when the build has
  // none.
  std::string secure_boot_vars;
  // Where the firmware puts q35's PCI Express configuration window.
  uint64_t config_base = 0xB0000000;
  // The DXE volume holds the driver, built by EDK II from the integration
  // INF: the firmware boots natively only, the shipped image as it is.
  bool driver_built_in = false;
  // A DEBUG build: its core reports on the debug console (port 0x402), and
  // asserts on misuse of its services.
  bool debug_build = false;
  // An SMM build: its DXE phase publishes SMM Base2 (drivers run outside
  // SMM), and the variable store is written only from SMM.
  bool smm = false;
  // The machine and globals QEMU needs for it ("-machine", "q35,smm=on", ...).
  std::vector<std::string> qemu_options;
  // How what the run knows of a user's build was learned; empty for a
  // named build.
  std::string detected;
};

// The names --firmware takes, the default first, and what each is.
std::vector<std::string> FirmwareNames();
std::string FirmwareHelp();

// The build called `name`, or a user's build: CODE.fd, or CODE.fd,VARS.fd
// (without VARS, Debian's empty store of the flash size the code leaves).
// `cache` is the folder scripts/setup and scripts/build-ovmf fill. Throws
// std::invalid_argument for a name that is neither a build nor a code file
// (or a user's build that cannot be read as OVMF's layout), MissingTool
// (Vm.h) when a named build's files are missing.
Firmware FindFirmware(const std::string &name, const std::string &cache);

}  // namespace ferncliff::qemu
