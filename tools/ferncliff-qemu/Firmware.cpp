#include "tools/ferncliff-qemu/Firmware.h"

#include <filesystem>
#include <stdexcept>

#include "tools/ferncliff-qemu/Vm.h"

namespace ferncliff::qemu {
namespace {

struct Build {
  const char *name;
  // Absolute, or under the cache folder when in_cache.
  const char *code, *vars;
  bool in_cache;
  uint64_t config_base;
  bool driver_built_in, debug_build;
  const char *source;  // what provides the files, for the message when they are missing
  const char *description;
};

constexpr Build kBuilds[] = {
    {"4m", "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", false, 0xB0000000,
     false, false, "Debian package ovmf; scripts/setup installs it",
     "Debian's OVMF, 4 MB, release build"},
    {"edk2-debug", "edk2/edk2-debug/OVMF_CODE.fd", "edk2/edk2-debug/OVMF_VARS.fd", true, 0x80000000,
     true, true, "scripts/build-ovmf builds it",
     "OVMF built from EDK II's source with the driver, debug build, natively only"},
    {"edk2-release", "edk2/edk2-release/OVMF_CODE.fd", "edk2/edk2-release/OVMF_VARS.fd", true,
     0x80000000, true, false, "scripts/build-ovmf builds it", "the same, release build"},
};

}  // namespace

std::vector<std::string> FirmwareNames() {
  std::vector<std::string> names;
  for (const Build &build : kBuilds) names.push_back(build.name);
  return names;
}

std::string FirmwareHelp() {
  std::string help;
  for (const Build &build : kBuilds) {
    help += std::string(help.empty() ? "" : "; ") + build.name + ": " + build.description;
  }
  return help;
}

Firmware FindFirmware(const std::string &name, const std::string &cache) {
  for (const Build &build : kBuilds) {
    if (name != build.name) continue;
    Firmware firmware;
    firmware.name = build.name;
    std::string folder = build.in_cache ? cache + "/" : "";
    firmware.code = folder + build.code;
    firmware.vars = folder + build.vars;
    for (const std::string &file : {firmware.code, firmware.vars}) {
      if (!std::filesystem::is_regular_file(file)) {
        throw MissingTool(file + " is missing (the " + name + " firmware; " + build.source + ")");
      }
    }
    firmware.config_base = build.config_base;
    firmware.driver_built_in = build.driver_built_in;
    firmware.debug_build = build.debug_build;
    return firmware;
  }
  throw std::invalid_argument("no firmware build is called " + name);
}

}  // namespace ferncliff::qemu
