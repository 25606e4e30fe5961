// Producers that stand in for the silicon code outside the image: the
// interconnect HOBs and the RAS reference-code HOBs of the earlier boot
// phase, the CSR access driver, and another driver that has already
// published the interconnect host-data protocol.
//
// The GUIDs and sizes here are written down independently of the driver's
// headers, so a slip in either shows as a failed lookup in the tests.
#pragma once

#include <Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class Machine;

extern const EFI_GUID kXslHostDataProtocolGuid;
extern const EFI_GUID kXslHostDataPart1HobGuid;
extern const EFI_GUID kXslHostDataPart2HobGuid;
extern const EFI_GUID kXslHostDataPart3HobGuid;
extern const EFI_GUID kRasRcPolicyHobGuid;
extern const EFI_GUID kRasRcConfigHobGuid;
extern const EFI_GUID kCsrAccessProtocolGuid;

// Data bytes of the three interconnect HOBs, in record order.
inline constexpr std::array<size_t, 3> kXslHostDataPartSizes = {589, 9178, 702};

// Gives the GUIDs above their names in traces. The producers call it; a
// test that only looks for something absent calls it itself.
void NameSiliconGuids();

// The data of the three interconnect HOBs; an empty part is left out of
// the HOB list.
struct InterconnectHobData {
  std::array<std::optional<std::vector<uint8_t>>, 3> parts;

  // Every part present, filled with bytes derived from `seed` that differ
  // from part to part and from offset to offset.
  static InterconnectHobData FromSeed(uint32_t seed);
  // Leaves part `index` (0, 1 or 2) out.
  InterconnectHobData &Omit(size_t index);
};

// Adds the present parts as GUID HOBs, in record order. Throws
// std::invalid_argument when a present part does not have exactly its size.
void AddInterconnectHobs(Machine &machine, const InterconnectHobData &data);
// All three HOBs, with the data of InterconnectHobData::FromSeed(seed).
InterconnectHobData AddInterconnectHobs(Machine &machine, uint32_t seed);

// The RAS RC policy and config HOBs, each when asked for, with a few opaque
// data bytes.
void AddRasRcHobs(Machine &machine, bool policy, bool config);

// An interface record published by a driver outside the image: opaque
// bytes installed on a new handle of their own. The installers below leave
// it in the machine's keeping, so it lives as long as the machine.
class ForeignProtocol {
 public:
  ForeignProtocol(Machine &machine, const EFI_GUID &guid, size_t size, uint8_t fill);
  ForeignProtocol(const ForeignProtocol &) = delete;
  ForeignProtocol &operator=(const ForeignProtocol &) = delete;

  void *Interface() { return bytes_.data(); }
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t> &Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  EFI_HANDLE handle_ = nullptr;
};

// The CSR access driver's protocol.
ForeignProtocol &InstallCsrAccessProtocol(Machine &machine);
// The interconnect host-data protocol as another driver with the same
// library published it earlier in the boot.
ForeignProtocol &InstallForeignXslHostData(Machine &machine);

}  // namespace sim
