// The trace device and the bridge path to it: a root port at 0:14.0, a
// bridge below it and a type 0 endpoint whose BAR0 holds, at offset
// 0xC00000, the 4 MiB trace window. The window answers a memory request
// only while every function on the path decodes it, as on real hardware.
#pragma once

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Devices.h"

namespace sim {

class Machine;

// A type 0 function with up to three 32-bit memory BARs. Writing all ones
// to a BAR reads back its size mask; a BAR of size 0 is unimplemented and
// reads 0 whatever is written.
class TraceEndpoint final : public PciFunction {
 public:
  static constexpr uint16_t kVendorId = 0x1F0C;
  static constexpr uint16_t kDeviceId = 0x7E57;
  static constexpr uint32_t kBar0Size = 16u << 20;

  explicit TraceEndpoint(std::array<uint32_t, 3> bar_sizes = {kBar0Size, 0, 0});
  void ConfigWrite(uint16_t offset, unsigned bits, uint32_t value) override;
  // The address BAR0 decodes, or 0 when it has not been given one.
  uint32_t Bar0Base() const { return Raw(PCI_BAR0, 32) & 0xFFFFFFF0u; }
  bool MemoryDecode() const { return (Command() & PCI_COMMAND_MEMORY_SPACE) != 0; }

 private:
  std::array<uint32_t, 3> bar_sizes_;
};

// The contents of the trace window: header (offset 0), write position
// (offset 4), then the text area. Starts with a header that marks the
// window present, position 0 and a zeroed text area.
class TraceWindowMemory {
 public:
  static constexpr uint32_t kSize = 4u << 20;
  static constexpr uint32_t kHeaderOffset = 0;
  static constexpr uint32_t kPositionOffset = 4;
  static constexpr uint32_t kTextOffset = 8;
  static constexpr uint32_t kDefaultHeader = 0x54524143;
  static constexpr uint32_t kAbsentHeader = 0xFFFFFFFF;

  TraceWindowMemory() : bytes_(static_cast<uint8_t *>(std::calloc(kSize, 1))) {
    if (!bytes_) throw std::bad_alloc();
    SetHeader(kDefaultHeader);
  }

  uint32_t Header() const { return Read(kHeaderOffset, 32); }
  void SetHeader(uint32_t value) { Write(kHeaderOffset, 32, value); }
  uint32_t Position() const { return Read(kPositionOffset, 32); }
  void SetPosition(uint32_t value) { Write(kPositionOffset, 32, value); }
  // The byte stored at text position p, as stored (scrambled).
  uint8_t TextByte(uint32_t position) const {
    if (kTextOffset + (uint64_t)position >= kSize) throw std::out_of_range("past the trace window");
    return bytes_.get()[kTextOffset + position];
  }

  // Little-endian access at an offset into the window; all ones past its end.
  uint32_t Read(uint32_t offset, unsigned bits) const;
  void Write(uint32_t offset, unsigned bits, uint32_t value);

 private:
  // Zeroed by calloc, so that pages nobody writes are never touched: a boot
  // makes one window and writes a few pages of it.
  struct Free {
    void operator()(uint8_t *bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
};

struct TracePathOptions {
  // Nothing at 2:0.0: its configuration reads all ones.
  bool endpoint_present = true;
  // Another agent has programmed the whole path: root port bus numbers
  // given_bus_numbers, the bridge numbered to match (its secondary bus S,
  // then S+1 below it), windows and decoding on, BAR0 at 0x94000000, so the
  // window answers at 0x94C00000 from the start.
  bool bus_numbers_given = false;
  uint32_t given_bus_numbers = 0x00020100;
  // IA32_APIC_BASE.BSP of the processor the code runs on.
  bool boot_processor = true;
  uint32_t header = TraceWindowMemory::kDefaultHeader;  // kAbsentHeader: no window
  uint32_t position = 0;
  // Sizes of BAR0..BAR2 (0: unimplemented).
  std::array<uint32_t, 3> bar_sizes = {TraceEndpoint::kBar0Size, 0, 0};
};

// The path as the memory bus sees it: a request reaches the window only
// through the root port and the bridge.
class TracePath final : public MmioDevice {
 public:
  static constexpr uint8_t kRootPortDevice = 0x0E;
  static constexpr uint32_t kWindowOffset = 0xC00000;

  TracePath(PciBus &root_bus, PciBridge &root_port, PciBridge &bridge, TraceEndpoint *endpoint);

  PciBridge &root_port;
  PciBridge &bridge;
  TraceEndpoint *endpoint;  // null when absent
  TraceWindowMemory window;

  // The window's address while the whole path decodes it: the endpoint has
  // a BAR0 and memory decoding, the bus numbers route configuration cycles
  // down to it, and both bridges forward the window with memory decoding
  // on. 0 otherwise.
  uint64_t WindowBase() const;

  bool Decodes(uint64_t address) const override;
  uint32_t MmioRead(uint64_t address, unsigned bits) override;
  void MmioWrite(uint64_t address, unsigned bits, uint32_t value) override;

 private:
  PciBus &root_bus_;
};

// Builds the path on the machine's root bus, attaches the window and sets
// IA32_APIC_BASE (0x1B) for the chosen processor. The machine owns the result.
TracePath &AddTracePath(Machine &machine, const TracePathOptions &options = {});

// IA32_APIC_BASE of an enabled local APIC at 0xFEE00000, with or without the
// boot-processor flag.
void SetBootProcessor(Machine &machine, bool boot_processor);

// The text the driver appended: text area [0, position), each byte
// descrambled; a position past the text area counts as full.
std::string TraceWindowText(const TraceWindowMemory &window);

}  // namespace sim
