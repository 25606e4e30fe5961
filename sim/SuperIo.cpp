#include "sim/SuperIo.h"

namespace sim {

namespace {
// Registers below this index are the chip's own; from it on, each logical
// device has its own copy.
constexpr uint8_t kFirstDeviceRegister = 0x30;
}  // namespace

SuperIo::SuperIo() {
  devices_[kSerialA] = Bank{};
  devices_[kSerialB] = Bank{};
}

SuperIo::Bank *SuperIo::SelectedBank() {
  auto it = devices_.find(global_[kLogicalDeviceSelect]);
  return it == devices_.end() ? nullptr : &it->second;
}

uint32_t SuperIo::IoRead(uint16_t port, unsigned bits) {
  if (port == kIndexPort) {
    return index_;
  }
  if (index_ < kFirstDeviceRegister) {
    return global_[index_];
  }
  Bank *bank = SelectedBank();
  return bank ? (*bank)[index_] : 0xFF;
}

void SuperIo::IoWrite(uint16_t port, unsigned bits, uint32_t value) {
  if (port == kIndexPort) {
    index_ = (uint8_t)value;
  } else if (index_ < kFirstDeviceRegister) {
    global_[index_] = (uint8_t)value;
  } else if (Bank *bank = SelectedBank()) {
    (*bank)[index_] = (uint8_t)value;
  }
}

}  // namespace sim
