// A Super I/O chip's configuration interface at index port 0x4E and data
// port 0x4F, with the two serial logical devices 2 and 3: logical device
// select (0x07), activate (0x30), I/O base (0x60 high, 0x61 low) and
// interrupt level (0x70). A board without the chip simply has no device
// attached there, so both ports read 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "sim/Devices.h"

namespace sim {

class SuperIo : public IoDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x4E;
  static constexpr uint16_t kDataPort = 0x4F;
  static constexpr uint8_t kLogicalDeviceSelect = 0x07;
  static constexpr uint8_t kActivate = 0x30;
  static constexpr uint8_t kBaseHigh = 0x60;
  static constexpr uint8_t kBaseLow = 0x61;
  static constexpr uint8_t kIrq = 0x70;
  // The serial logical devices this chip has.
  static constexpr uint8_t kSerialB = 2;
  static constexpr uint8_t kSerialA = 3;

  SuperIo();

  // Per-device registers, as a test sets them or the driver left them.
  void SetActivate(uint8_t device, uint8_t value) { Registers(device)[kActivate] = value; }
  uint8_t Activate(uint8_t device) const { return Registers(device)[kActivate]; }
  uint16_t Base(uint8_t device) const {
    return (uint16_t)(Registers(device)[kBaseHigh] << 8 | Registers(device)[kBaseLow]);
  }
  uint8_t Irq(uint8_t device) const { return Registers(device)[kIrq]; }

  uint8_t IndexRegister() const { return index_; }
  uint8_t SelectedDevice() const { return global_[kLogicalDeviceSelect]; }

  bool ClaimsPort(uint16_t port) const override { return port == kIndexPort || port == kDataPort; }
  uint32_t IoRead(uint16_t port, unsigned bits) override;
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override;

 private:
  using Bank = std::array<uint8_t, 256>;
  Bank &Registers(uint8_t device) { return devices_.at(device); }
  const Bank &Registers(uint8_t device) const { return devices_.at(device); }
  // The bank that index registers 0x30 and up reach: the selected logical
  // device's, or none when the chip has no such device.
  Bank *SelectedBank();

  uint8_t index_ = 0;
  Bank global_{};  // registers below 0x30, shared by all logical devices
  std::map<uint8_t, Bank> devices_;
};

}  // namespace sim
