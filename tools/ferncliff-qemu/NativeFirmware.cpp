/*
 * Builds a native run's firmware image by adding the harness, the platform records and, when
 * given, the driver's file to the DXE volume of an OVMF image, and finds the driver's file in such
 * an image. Both functions read the image whole, work on it in memory and return new bytes, so the
 * files on disk stay as they are.
 */
#include "tools/ferncliff-qemu/NativeFirmware.h"

#include <Protocol/Pcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/Tcg2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "harness/PlatformFile.h"
#include "tools/ferncliff-qemu/FirmwareLog.h"
#include "tools/fv/Volume.h"

namespace ferncliff::qemu {

const char *const kHarnessFileGuid = "F16B45A5-20CD-4816-8A85-4912F9683377";

namespace {

fv::Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  return fv::Bytes(std::istreambuf_iterator<char>(in), {});
}

fv::Guid FromEfi(const EFI_GUID &guid) {
  // The GUID is taken over as its 16 bytes in memory, with no field swapped on the way.
  static_assert(sizeof(guid) == 16);
  return fv::Guid::At(reinterpret_cast<const uint8_t *>(&guid));
}

}  // namespace

std::vector<uint8_t> BuildNativeFirmware(const NativeParts &parts, const fv::StopAsked &stop) {
  fv::FirmwareImage firmware = fv::FirmwareImage::Open(ReadAll(parts.ovmf));
  // A dependency no driver publishes would keep the harness from being dispatched at all, so the
  // two optional protocols are added only when the caller asks for them.
  std::vector<fv::Guid> needs = {FromEfi(gEfiPcdProtocolGuid)};
  if (parts.harness_needs_tcg2) needs.push_back(FromEfi(gEfiTcg2ProtocolGuid));
  if (parts.harness_needs_smm_base2) needs.push_back(FromEfi(gEfiSmmBase2ProtocolGuid));
  firmware.Insert(fv::FfsFile(
      fv::Guid::Parse(kHarnessFileGuid), fv::kFileTypeDriver,
      {fv::DependencySection(needs), fv::Section(fv::kSectionPe32, ReadAll(parts.harness)),
       fv::UserInterfaceSection("FerncliffHarnessDxe"), fv::VersionSection(0, "1.0")}));
  constexpr EFI_GUID kPlatformFile = PLATFORM_FILE_FFS_GUID;
  firmware.Insert(fv::FfsFile(FromEfi(kPlatformFile), fv::kFileTypeFreeform,
                              {fv::Section(fv::kSectionRaw, parts.platform)}));
  if (!parts.driver_ffs.empty()) firmware.Insert(ReadAll(parts.driver_ffs));
  return firmware.Rebuild(stop);
}

std::vector<uint8_t> DriverFileIn(const std::string &ovmf) {
  fv::FirmwareImage firmware = fv::FirmwareImage::Open(ReadAll(ovmf));
  const fv::Guid driver = fv::Guid::Parse(kDriverFileGuidText);
  // Offsets in the file list count from the start of this volume.
  fv::Bytes volume = firmware.DxeVolume();
  for (const fv::FileView &file : firmware.Dxe().files) {
    if (file.name == driver) {
      return fv::Bytes(volume.begin() + (ptrdiff_t)file.offset,
                       volume.begin() + (ptrdiff_t)(file.offset + file.size));
    }
  }
  return {};
}

}  // namespace ferncliff::qemu
