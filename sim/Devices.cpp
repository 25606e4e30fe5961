/*
 * Stores configuration space as raw bytes and routes configuration cycles over a tree of buses.
 * Raw and SetRaw are the unfiltered access used by the models themselves, while ConfigRead and
 * ConfigWrite are the overridable path for cycles. A bridge's routing and memory window are read
 * from its registers on each call, so a register write takes effect at once.
 */
#include "sim/Devices.h"

#include <cstring>

namespace sim {

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id, uint8_t header_type) {
  SetRaw(PCI_VENDOR_ID, 16, vendor_id);
  SetRaw(PCI_VENDOR_ID + 2, 16, device_id);
  SetRaw(PCI_HEADER_TYPE, 8, header_type);
}

uint32_t PciFunction::Raw(uint16_t offset, unsigned bits) const {
  uint32_t value = 0;
  unsigned bytes = bits / 8;
  // An access that would cross the end of the space reads as all ones; SetRaw drops such a write.
  if (offset + bytes > config_.size()) return 0xFFFFFFFFu;
  std::memcpy(&value, config_.data() + offset, bytes);
  return value;
}

void PciFunction::SetRaw(uint16_t offset, unsigned bits, uint32_t value) {
  unsigned bytes = bits / 8;
  if (offset + bytes > config_.size()) return;
  std::memcpy(config_.data() + offset, &value, bytes);
}

uint32_t PciFunction::ConfigRead(uint16_t offset, unsigned bits) { return Raw(offset, bits); }

void PciFunction::ConfigWrite(uint16_t offset, unsigned bits, uint32_t value) {
  // Identification and header type are read-only.
  if (offset < 4 || offset == PCI_HEADER_TYPE) return;
  SetRaw(offset, bits, value);
}

PciFunction *PciBus::At(uint8_t device, uint8_t function) const {
  auto it = functions_.find({device, function});
  return it == functions_.end() ? nullptr : it->second.get();
}

PciFunction *PciBus::Route(uint8_t self, uint8_t bus, uint8_t device, uint8_t function) const {
  if (bus == self) {
    return At(device, function);
  }
  for (const auto &[address, candidate] : functions_) {
    auto *bridge = dynamic_cast<PciBridge *>(candidate.get());
    if (bridge == nullptr) continue;
    uint8_t secondary = bridge->SecondaryBus();
    uint8_t subordinate = bridge->SubordinateBus();
    // A bridge with no bus numbers (secondary 0) forwards nothing. A cycle
    // for its secondary bus is taken whatever the subordinate number says;
    // only those for buses further down need the subordinate range.
    if (secondary == 0 || secondary <= self) continue;
    if (bus != secondary && (bus < secondary || bus > subordinate)) continue;
    // The first bridge that matches decides, even when nothing answers behind it. Secondary
    // numbers must rise at each level, which bounds the recursion.
    return bridge->Bus().Route(secondary, bus, device, function);
  }
  return nullptr;
}

PciBridge::PciBridge(uint16_t vendor_id, uint16_t device_id)
    : PciFunction(vendor_id, device_id, 0x01) {}

bool PciBridge::ForwardsMemory(uint64_t address) const {
  if ((Command() & PCI_COMMAND_MEMORY_SPACE) == 0) return false;
  uint32_t window = Raw(PCI_BRIDGE_MEMORY_BASE_LIMIT, 32);
  // A register value of 0xE010E000 gives base 0xE0000000 and limit 0xE01FFFFF, a 2 MiB window in 1
  // MiB steps. A base above the limit means the window is closed.
  uint64_t base = (uint64_t)(window & 0xFFF0) << 16;
  uint64_t limit = ((uint64_t)(window & 0xFFF00000)) | 0xFFFFF;
  return base <= limit && address >= base && address <= limit;
}

}  // namespace sim
