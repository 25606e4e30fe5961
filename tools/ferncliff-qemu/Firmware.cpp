#include "tools/ferncliff-qemu/Firmware.h"

#include <filesystem>
#include <stdexcept>

#include "tools/ferncliff-qemu/FirmwareLog.h"
#include "tools/ferncliff-qemu/Vm.h"
#include "tools/fv/Input.h"
#include "tools/fv/Volume.h"

namespace ferncliff::qemu {
namespace {

namespace fs = std::filesystem;

constexpr const char *kDebianOvmf = "/usr/share/OVMF/";
constexpr const char *kDebianSource = "Debian package ovmf; scripts/setup installs it";

// What QEMU needs for each kind of build, as measured on Debian's.
enum class Machine {
  kPlain,  // q35 as it comes
  // SMM on, and the variable store's flash writable only from SMM (without
  // it an SMM build still boots, but anything may write the store).
  kSmm,
  // The same, and S3 off: a 64-bit PEI with SMM has no S3 support, and with
  // S3 offered the 2 MB build hangs in PEI with no output at all.
  kSmmWithoutS3,
};

std::vector<std::string> QemuOptions(Machine machine) {
  if (machine == Machine::kPlain) return {"-machine", "q35"};
  std::vector<std::string> options = {"-machine", "q35,smm=on", "-global",
                                      "driver=cfi.pflash01,property=secure,value=on"};
  if (machine == Machine::kSmmWithoutS3) {
    options.insert(options.end(), {"-global", "ICH9-LPC.disable_s3=1"});
  }
  return options;
}

struct Build {
  const char *name;
  // Under /usr/share/OVMF, or under the cache folder when in_cache.
  const char *code, *vars, *secure_boot_vars;
  bool in_cache;
  uint64_t config_base;
  bool driver_built_in, debug_build;
  Machine machine;
  const char *source;  // what provides the files, for the message when they are missing
  const char *description;
};

constexpr Build kBuilds[] = {
    {"4m", "OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", "", false, 0xB0000000, false, false,
     Machine::kPlain, kDebianSource, "Debian's OVMF, 4 MB, release build"},
    {"4m-smm", "OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.fd", "OVMF_VARS_4M.ms.fd", false,
     0xB0000000, false, false, Machine::kSmm, kDebianSource,
     "the same with SMM and Secure Boot (--secure-boot)"},
    {"2m", "OVMF_CODE.fd", "OVMF_VARS.fd", "", false, 0xB0000000, false, false, Machine::kPlain,
     kDebianSource, "Debian's OVMF, 2 MB"},
    {"2m-smm", "OVMF_CODE.secboot.fd", "OVMF_VARS.fd", "OVMF_VARS.ms.fd", false, 0xB0000000, false,
     false, Machine::kSmmWithoutS3, kDebianSource,
     "the same with SMM and Secure Boot (--secure-boot), S3 off"},
    {"edk2-debug", "edk2/edk2-debug/OVMF_CODE.fd", "edk2/edk2-debug/OVMF_VARS.fd", "", true,
     0x80000000, true, true, Machine::kPlain, "scripts/build-ovmf builds it",
     "OVMF built from EDK II's source with the driver, debug build, natively only"},
    {"edk2-release", "edk2/edk2-release/OVMF_CODE.fd", "edk2/edk2-release/OVMF_VARS.fd", "", true,
     0x80000000, true, false, Machine::kPlain, "scripts/build-ovmf builds it",
     "the same, release build"},
};

// Debian's stores by the flash size a code file leaves them: the empty one
// and the one with Microsoft's keys.
struct DebianStore {
  uintmax_t flash_size;
  const char *vars, *secure_boot_vars;
};
constexpr DebianStore kDebianStores[] = {
    {4u << 20, "OVMF_VARS_4M.fd", "OVMF_VARS_4M.ms.fd"},
    {2u << 20, "OVMF_VARS.fd", "OVMF_VARS.ms.fd"},
};

// File types of SMM drivers and of the SMM core.
constexpr uint8_t kFileTypeMm = 0x0A, kFileTypeMmCore = 0x0D;

// Larger than any flash part a firmware image is made for.
constexpr size_t kCodeLimit = 64u << 20;

// A user's CODE.fd[,VARS.fd]: what the run needs to know is read from the
// code's DXE volume.
Firmware UserFirmware(const std::string &given) {
  Firmware firmware;
  firmware.name = given;
  firmware.code = given;
  // A path may hold commas: the whole is the code file when it is one.
  if (!fs::is_regular_file(given)) {
    size_t comma = given.rfind(',');
    if (comma == std::string::npos) {
      throw std::invalid_argument("no firmware build is called " + given +
                                  ", and no such code file exists");
    }
    firmware.code = given.substr(0, comma);
    firmware.vars = given.substr(comma + 1);
    for (const std::string &file : {firmware.code, firmware.vars}) {
      if (!fs::is_regular_file(file)) {
        throw std::invalid_argument(file + " is no file (--firmware CODE.fd[,VARS.fd])");
      }
    }
    firmware.secure_boot_vars = firmware.vars;
  }
  fv::FirmwareImage image = [&] {
    fv::Bytes code;
    try {
      code = fv::ReadInput(firmware.code, kCodeLimit);
    } catch (const std::exception &error) {
      throw std::invalid_argument(error.what());
    }
    try {
      return fv::FirmwareImage::Open(std::move(code));
    } catch (const fv::Refused &refused) {
      throw std::invalid_argument(firmware.code +
                                  " is not read as OVMF's layout: " + refused.what());
    }
  }();
  if (firmware.vars.empty()) {
    const uintmax_t code_size = fs::file_size(firmware.code);
    for (const DebianStore &store : kDebianStores) {
      if (code_size < store.flash_size &&
          fs::is_regular_file(std::string(kDebianOvmf) + store.vars) &&
          fs::file_size(std::string(kDebianOvmf) + store.vars) == store.flash_size - code_size) {
        firmware.vars = std::string(kDebianOvmf) + store.vars;
        firmware.secure_boot_vars = std::string(kDebianOvmf) + store.secure_boot_vars;
      }
    }
    if (firmware.vars.empty()) {
      throw std::invalid_argument(firmware.code + ": " + std::to_string(code_size) +
                                  " bytes leave no flash size Debian has a variable store for; "
                                  "name one: --firmware CODE.fd,VARS.fd");
    }
  }
  const fv::Guid driver = fv::Guid::Parse(kDriverFileGuidText);
  for (const fv::FileView &file : image.Dxe().files) {
    if (file.type == kFileTypeMm || file.type == kFileTypeMmCore) firmware.smm = true;
    if (file.name == driver) firmware.driver_built_in = true;
  }
  // A build with the driver in it must decode configuration space where
  // the driver reaches it; otherwise it is OVMF's q35 default.
  firmware.config_base = firmware.driver_built_in ? 0x80000000 : 0xB0000000;
  // S3 off is what every SMM build of a 64-bit PEI needs, and costs a run
  // nothing.
  firmware.qemu_options = QemuOptions(firmware.smm ? Machine::kSmmWithoutS3 : Machine::kPlain);
  firmware.detected =
      std::string(firmware.smm ? "SMM drivers in the DXE volume"
                               : "no SMM driver in the DXE volume") +
      (firmware.driver_built_in ? "; the driver's file in it (natively only)" : "") +
      (given == firmware.code ? "; variables: " + firmware.vars + " (its flash size)" : "");
  return firmware;
}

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
  return help + "; CODE.fd[,VARS.fd]: a build of your own";
}

Firmware FindFirmware(const std::string &name, const std::string &cache) {
  for (const Build &build : kBuilds) {
    if (name != build.name) continue;
    Firmware firmware;
    firmware.name = build.name;
    std::string folder = build.in_cache ? cache + "/" : kDebianOvmf;
    firmware.code = folder + build.code;
    firmware.vars = folder + build.vars;
    if (*build.secure_boot_vars) firmware.secure_boot_vars = folder + build.secure_boot_vars;
    for (const std::string &file : {firmware.code, firmware.vars, firmware.secure_boot_vars}) {
      if (!file.empty() && !fs::is_regular_file(file)) {
        throw MissingTool(file + " is missing (the " + name + " firmware; " + build.source + ")");
      }
    }
    firmware.config_base = build.config_base;
    firmware.driver_built_in = build.driver_built_in;
    firmware.debug_build = build.debug_build;
    firmware.smm = build.machine != Machine::kPlain;
    firmware.qemu_options = QemuOptions(build.machine);
    return firmware;
  }
  return UserFirmware(name);
}

}  // namespace ferncliff::qemu
