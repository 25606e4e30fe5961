// CMOS RTC RAM behind the index port 0x70 and the data port 0x71: 128
// bytes; bit 7 of the index port is the NMI mask, not part of the index.
#pragma once

#include <array>
#include <cstdint>

#include "sim/Devices.h"

namespace sim {

class Cmos : public IoDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;

  uint8_t &operator[](uint8_t index) { return bytes_[index & 0x7F]; }
  uint8_t Get(uint8_t index) const { return bytes_[index & 0x7F]; }
  void Set(uint8_t index, uint8_t value) { bytes_[index & 0x7F] = value; }
  // Number of data-port reads of each index, to tell whether a byte was read.
  unsigned Reads(uint8_t index) const { return reads_[index & 0x7F]; }
  uint8_t IndexRegister() const { return index_; }

  bool ClaimsPort(uint16_t port) const override { return port == kIndexPort || port == kDataPort; }
  uint32_t IoRead(uint16_t port, unsigned bits) override {
    if (port == kIndexPort) return index_;
    reads_[index_ & 0x7F]++;
    return bytes_[index_ & 0x7F];
  }
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override {
    if (port == kIndexPort) {
      index_ = (uint8_t)value;
    } else {
      bytes_[index_ & 0x7F] = (uint8_t)value;
    }
  }

 private:
  std::array<uint8_t, 128> bytes_{};
  std::array<unsigned, 128> reads_{};
  uint8_t index_ = 0;
};

}  // namespace sim
