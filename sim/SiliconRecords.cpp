/*
 * Supplies the data and protocols that the driver expects other firmware to have left behind. HOB
 * payloads go into the machine's HOB list, and protocols are installed with a plain filled buffer
 * as their interface. The functions that add them register the GUID names first, so that traces
 * show names for them. A test keeps the InterconnectHobData it added and can compare the driver's
 * result with it.
 */
#include "sim/SiliconRecords.h"

#include <stdexcept>
#include <string>

#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/Machine.h"

namespace sim {

const EFI_GUID kXslHostDataProtocolGuid = ParseGuid("76C8DFCE-9908-4FC2-982F-6C0302DC2F6C");
const EFI_GUID kXslHostDataPart1HobGuid = ParseGuid("3C1526FF-D33E-4BA8-970D-4B9F289250A5");
const EFI_GUID kXslHostDataPart2HobGuid = ParseGuid("7080648F-430E-430C-BC7A-6625D4583B74");
const EFI_GUID kXslHostDataPart3HobGuid = ParseGuid("AC45D3D6-A36E-43A6-AD17-0A45BB47BED6");
const EFI_GUID kRasRcPolicyHobGuid = ParseGuid("279ED988-BFEA-43B4-B379-CE61ABDAC0B7");
const EFI_GUID kRasRcConfigHobGuid = ParseGuid("437872EF-2792-47E6-97CA-D3D8FFC739A4");
const EFI_GUID kCsrAccessProtocolGuid = ParseGuid("07E53E7B-E480-480D-B74D-21AE179B7178");

namespace {

// The order must match InterconnectHobData::parts and kXslHostDataPartSizes, since one index runs
// through all three.
const EFI_GUID *const kPartHobGuids[3] = {&kXslHostDataPart1HobGuid, &kXslHostDataPart2HobGuid,
                                          &kXslHostDataPart3HobGuid};

// The CSR access interface is opaque to the image: only its address matters.
constexpr size_t kCsrAccessRecordSize = 64;
// Another driver's host-data record, as long as the one the image builds.
constexpr size_t kXslHostDataRecordSize =
    kXslHostDataPartSizes[0] + kXslHostDataPartSizes[1] + kXslHostDataPartSizes[2];

}  // namespace

// Runs again for each HOB set and protocol added, so it must stay harmless to repeat.
void NameSiliconGuids() {
  NameGuid(kXslHostDataProtocolGuid, "gXslHostDataProtocolGuid");
  NameGuid(kXslHostDataPart1HobGuid, "gXslHostDataPart1HobGuid");
  NameGuid(kXslHostDataPart2HobGuid, "gXslHostDataPart2HobGuid");
  NameGuid(kXslHostDataPart3HobGuid, "gXslHostDataPart3HobGuid");
  NameGuid(kRasRcPolicyHobGuid, "gRasRcPolicyHobGuid");
  NameGuid(kRasRcConfigHobGuid, "gRasRcConfigHobGuid");
  NameGuid(kCsrAccessProtocolGuid, "gCsrAccessProtocolGuid");
}

InterconnectHobData InterconnectHobData::FromSeed(uint32_t seed) {
  InterconnectHobData data;
  for (size_t part = 0; part < data.parts.size(); part++) {
    std::vector<uint8_t> bytes(kXslHostDataPartSizes[part]);
    // A small linear congruential sequence per part: no two parts, and no
    // two nearby offsets, hold the same run of bytes, so a copy from the
    // wrong place or of the wrong length shows.
    uint32_t state = seed * 2654435761u + (uint32_t)part * 0x9E3779B9u + 1;
    // Seed 0 and part 0 start at state 1; the first step gives 1015568748, whose top byte is 0x3C.
    // The top byte is used because the low bits of such a sequence repeat after a few steps. The
    // same seed gives the same bytes on each run.
    for (auto &byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = (uint8_t)(state >> 24);
    }
    data.parts[part] = std::move(bytes);
  }
  return data;
}

InterconnectHobData &InterconnectHobData::Omit(size_t index) {
  // The index counts from zero, and at() throws std::out_of_range for one past the last part.
  parts.at(index).reset();
  return *this;
}

void AddInterconnectHobs(Machine &machine, const InterconnectHobData &data) {
  NameSiliconGuids();
  for (size_t part = 0; part < data.parts.size(); part++) {
    if (!data.parts[part]) continue;
    // Checked part by part, so parts before a wrong-sized one are already in the list when this
    // throws. The message counts from 1, like the GUID names.
    if (data.parts[part]->size() != kXslHostDataPartSizes[part]) {
      throw std::invalid_argument("interconnect HOB part " + std::to_string(part + 1) + " needs " +
                                  std::to_string(kXslHostDataPartSizes[part]) + " bytes");
    }
    machine.Hobs().AddGuidHob(*kPartHobGuids[part], *data.parts[part]);
  }
}

InterconnectHobData AddInterconnectHobs(Machine &machine, uint32_t seed) {
  InterconnectHobData data = InterconnectHobData::FromSeed(seed);
  AddInterconnectHobs(machine, data);
  return data;
}

void AddRasRcHobs(Machine &machine, bool policy, bool config) {
  NameSiliconGuids();
  // The two payloads differ in their fourth byte, 0x50 here and 0x43 below, so a mix-up of the
  // HOBs can be seen.
  if (policy) machine.Hobs().AddGuidHob(kRasRcPolicyHobGuid, {0x52, 0x41, 0x53, 0x50, 1, 0, 0, 0});
  if (config) machine.Hobs().AddGuidHob(kRasRcConfigHobGuid, {0x52, 0x41, 0x53, 0x43, 1, 0, 0, 0});
}

ForeignProtocol::ForeignProtocol(Machine &machine, const EFI_GUID &guid, size_t size, uint8_t fill)
    : bytes_(size, fill) {
  NameSiliconGuids();
  // The machine gets the address of bytes_, so this object must outlive the protocol's use and
  // bytes_ must not be resized.
  handle_ = machine.InstallProtocol(guid, bytes_.data());
}

ForeignProtocol &InstallCsrAccessProtocol(Machine &machine) {
  return machine.Make<ForeignProtocol>(machine, kCsrAccessProtocolGuid, kCsrAccessRecordSize,
                                       uint8_t{0xC5});
}

// The fill differs from the 0xC5 of the CSR record, so bytes from one cannot pass for the other.
ForeignProtocol &InstallForeignXslHostData(Machine &machine) {
  return machine.Make<ForeignProtocol>(machine, kXslHostDataProtocolGuid, kXslHostDataRecordSize,
                                       uint8_t{0x15});
}

}  // namespace sim
