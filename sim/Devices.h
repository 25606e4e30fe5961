// Device models attach to the simulated machine's buses through these
// interfaces. A read that no device claims returns all ones, as on a PC.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace sim {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual bool ClaimsPort(uint16_t port) const = 0;
  virtual uint32_t IoRead(uint16_t port, unsigned bits) = 0;
  virtual void IoWrite(uint16_t port, unsigned bits, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // May change with device state (a BAR moved, a bridge window closed).
  virtual bool Decodes(uint64_t address) const = 0;
  virtual uint32_t MmioRead(uint64_t address, unsigned bits) = 0;
  virtual void MmioWrite(uint64_t address, unsigned bits, uint32_t value) = 0;
};

// Standard configuration header offsets.
inline constexpr uint16_t PCI_VENDOR_ID = 0x00;
inline constexpr uint16_t PCI_COMMAND = 0x04;
inline constexpr uint16_t PCI_HEADER_TYPE = 0x0E;
inline constexpr uint16_t PCI_BAR0 = 0x10;
inline constexpr uint16_t PCI_BRIDGE_BUS_NUMBERS =
    0x18;  // primary, secondary, subordinate, latency
inline constexpr uint16_t PCI_BRIDGE_IO_BASE_LIMIT = 0x1C;
inline constexpr uint16_t PCI_BRIDGE_MEMORY_BASE_LIMIT = 0x20;
inline constexpr uint16_t PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT = 0x24;
inline constexpr uint16_t PCI_COMMAND_IO_SPACE = 0x0001;
inline constexpr uint16_t PCI_COMMAND_MEMORY_SPACE = 0x0002;

class PciBus;

// One PCI function with 4 KiB of configuration space. By default every
// byte reads back what was written; models override for read-only fields,
// BAR sizing and side effects.
class PciFunction {
 public:
  PciFunction(uint16_t vendor_id, uint16_t device_id, uint8_t header_type = 0);
  virtual ~PciFunction() = default;

  virtual uint32_t ConfigRead(uint16_t offset, unsigned bits);
  virtual void ConfigWrite(uint16_t offset, unsigned bits, uint32_t value);
  // The bus behind this function when it is a bridge.
  virtual PciBus *Secondary() { return nullptr; }

  uint32_t Raw(uint16_t offset, unsigned bits) const;
  void SetRaw(uint16_t offset, unsigned bits, uint32_t value);
  uint16_t Command() const { return (uint16_t)Raw(PCI_COMMAND, 16); }

 protected:
  std::array<uint8_t, 4096> config_{};
};

class PciBus {
 public:
  template <class T, class... Args>
  T &Add(uint8_t device, uint8_t function, Args &&...args) {
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T &ref = *owned;
    functions_[{device, function}] = std::move(owned);
    return ref;
  }
  void Remove(uint8_t device, uint8_t function) { functions_.erase({device, function}); }
  PciFunction *At(uint8_t device, uint8_t function) const;
  const std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<PciFunction>> &Functions() const {
    return functions_;
  }
  // The function that answers a configuration cycle for `bus` (this bus
  // being number `self`): here, or forwarded through a bridge whose
  // secondary..subordinate range holds it.
  PciFunction *Route(uint8_t self, uint8_t bus, uint8_t device, uint8_t function) const;

 private:
  std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<PciFunction>> functions_;
};

// A PCI-to-PCI bridge (type 1 header) whose bus-number register really
// routes configuration cycles to the bus behind it.
class PciBridge : public PciFunction {
 public:
  PciBridge(uint16_t vendor_id, uint16_t device_id);
  PciBus *Secondary() override { return &secondary_; }
  uint8_t SecondaryBus() const { return (uint8_t)Raw(PCI_BRIDGE_BUS_NUMBERS + 1, 8); }
  uint8_t SubordinateBus() const { return (uint8_t)Raw(PCI_BRIDGE_BUS_NUMBERS + 2, 8); }
  // The memory window [base, limit] the bridge forwards, when memory
  // decoding is on and the window is not empty.
  bool ForwardsMemory(uint64_t address) const;
  PciBus &Bus() { return secondary_; }

 private:
  PciBus secondary_;
};

}  // namespace sim
