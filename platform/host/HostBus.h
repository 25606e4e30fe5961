// Host side of the hardware seam: every access the driver makes through the
// kit's I/O functions lands on the HardwareBus installed here (the
// simulated machine). Host-only; never included by driver code.
#pragma once

#include <cstdint>

namespace host {

class HardwareBus {
 public:
  virtual uint32_t IoRead(uint16_t port, unsigned bits) = 0;
  virtual void IoWrite(uint16_t port, unsigned bits, uint32_t value) = 0;
  virtual uint32_t MmioRead(uint64_t address, unsigned bits) = 0;
  virtual void MmioWrite(uint64_t address, unsigned bits, uint32_t value) = 0;
  virtual uint64_t MsrRead(uint32_t index) = 0;
  virtual void Breakpoint() = 0;
  virtual void Pause() = 0;

 protected:
  ~HardwareBus() = default;
};

// The bus that receives accesses; null when no machine exists, in which case
// an access aborts the process with a message.
void SetHardwareBus(HardwareBus *bus);
HardwareBus *GetHardwareBus();

}  // namespace host
