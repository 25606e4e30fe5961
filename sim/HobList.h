// Lays a HOB list in memory as the earlier boot phase hands it over: the
// hand-off information table first, then the HOBs in the order added, then
// the end-of-list HOB; and lists it in the configuration table.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/PageBytes.h"

namespace sim {

class Machine;

class HobList {
 public:
  explicit HobList(Machine &machine) : machine_(machine) {}

  // A GUID extension HOB named `name` with `data` (padded to 8 bytes).
  HobList &AddGuidHob(const EFI_GUID &name, std::vector<uint8_t> data);
  // A HOB of `type` with the given body after the generic header.
  HobList &AddHob(uint16_t type, std::vector<uint8_t> body);
  // Raw bytes placed as they are, header included: for malformed lists
  // (a zero HobLength, a truncated GUID HOB).
  HobList &AddRaw(std::vector<uint8_t> bytes);
  // Leave out the end-of-list HOB (the list then runs into whatever follows).
  HobList &OmitEndHob();
  // Whether the list appears in the configuration table (default yes).
  HobList &SetListed(bool listed);

  // Lays the list out (again, when changed) and lists it. Machine::Run
  // calls it, so tests rarely need to.
  void Publish();
  // Address of the first HOB (the hand-off table), after Publish.
  uint8_t *Start() const {
    return memory_.empty() ? nullptr : const_cast<uint8_t *>(memory_.data());
  }
  size_t Size() const { return size_; }
  // Data of the `index`-th GUID HOB named `name`, after Publish; null if none.
  uint8_t *GuidHobData(const EFI_GUID &name, size_t index = 0) const;

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    bool guid_hob = false;
    EFI_GUID name{};
    size_t offset = 0;
  };
  Machine &machine_;
  std::vector<Entry> entries_;
  bool end_hob_ = true;
  bool listed_ = true;
  bool dirty_ = true;
  PageBytes memory_;  // whole pages, so the memory map can list exactly the list
  size_t size_ = 0;
};

}  // namespace sim
