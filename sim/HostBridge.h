// The host bridge at 0:0.0. Its byte 0xFC is a platform setting the serial
// library reads: the value 4 selects strict FIFO mode, anything else not.
#pragma once

#include <cstdint>

#include "sim/Devices.h"

namespace sim {

class HostBridge : public PciFunction {
 public:
  static constexpr uint16_t kSerialMode = 0xFC;
  static constexpr uint8_t kStrictFifo = 4;

  HostBridge() : PciFunction(kVendorId, kDeviceId) {
    SetRaw(0x0A, 16, 0x0600);  // class: bridge, subclass: host bridge
  }
  void SetSerialMode(uint8_t value) { SetRaw(kSerialMode, 8, value); }
  void SetStrictFifo(bool on) { SetSerialMode(on ? kStrictFifo : 0); }

 private:
  // Identification of the simulator's own chipset.
  static constexpr uint16_t kVendorId = 0xFE1C;
  static constexpr uint16_t kDeviceId = 0x0001;
};

}  // namespace sim
