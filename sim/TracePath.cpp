/*
 * Puts a root port, a bridge and optionally an endpoint on the simulated root bus and answers
 * memory accesses to the trace window behind them. AddTracePath builds the functions from the top
 * down, hands them to a TracePath and, if asked, fills their registers as an enumerator would. The
 * window's address is worked out afresh from those registers on each access, so a configuration
 * write takes effect at once. MmioRead and MmioWrite rely on an address that Decodes accepts.
 */
#include "sim/TracePath.h"

#include <algorithm>
#include <cstring>

#include "debug/trace/TraceWindowInternal.h"
#include "sim/Machine.h"

namespace sim {

namespace {

// The device and the driver agree on these only through the window format.
static_assert(TracePath::kWindowOffset == ::TRACE_WINDOW_OFFSET);
static_assert(TracePath::kRootPortDevice == ::TRACE_ROOT_PORT_DEVICE);
// Together with the clamp in TraceWindowText, this keeps each TextByte call there inside the
// window, so it cannot throw.
static_assert(TraceWindowMemory::kTextOffset + ::TRACE_POSITION_LIMIT <= TraceWindowMemory::kSize);
// Holds with nothing to spare: 0xC00000 plus 4 MiB is 0x1000000, the 16 MiB of BAR0.
static_assert(TracePath::kWindowOffset + TraceWindowMemory::kSize <= TraceEndpoint::kBar0Size);

constexpr uint16_t kRootPortVendorId = 0x1F0C;
constexpr uint16_t kRootPortDeviceId = 0x7E50;
constexpr uint16_t kBridgeVendorId = 0x1F0C;
constexpr uint16_t kBridgeDeviceId = 0x7E51;
constexpr unsigned kBarCount = 6;

constexpr uint32_t kApicBase = 0xFEE00000;
constexpr uint64_t kApicGlobalEnable = 1u << 11;
constexpr uint64_t kApicBsp = 1u << 8;

// What an enumerator leaves behind on the path.
constexpr uint32_t kGivenMemoryWindow = 0x94F09400;
// Start of the given bridge window: 0x94F09400 has base 0x9400 in its low half and limit 0x94F0 in
// its high half, so it spans 0x94000000 to 0x94FFFFFF, the size of a default BAR0.
constexpr uint32_t kGivenBar0 = 0x94000000;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint16_t kGivenCommand = PCI_COMMAND_MEMORY_SPACE | kCommandBusMaster;

uint32_t Ones(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

void GiveWindow(PciBridge &bridge, uint32_t bus_numbers) {
  bridge.SetRaw(PCI_BRIDGE_BUS_NUMBERS, 32, bus_numbers);
  bridge.SetRaw(PCI_BRIDGE_MEMORY_BASE_LIMIT, 32, kGivenMemoryWindow);
  bridge.SetRaw(PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT, 32, kGivenMemoryWindow);
  bridge.SetRaw(PCI_COMMAND, 16, kGivenCommand);
}

}  // namespace

TraceEndpoint::TraceEndpoint(std::array<uint32_t, 3> bar_sizes)
    : PciFunction(kVendorId, kDeviceId, 0x00), bar_sizes_(bar_sizes) {}

void TraceEndpoint::ConfigWrite(uint16_t offset, unsigned bits, uint32_t value) {
  if (offset < PCI_BAR0 || offset >= PCI_BAR0 + 4 * kBarCount) {
    PciFunction::ConfigWrite(offset, bits, value);
    return;
  }
  unsigned index = (offset - PCI_BAR0) / 4;
  uint16_t bar = (uint16_t)(PCI_BAR0 + 4 * index);
  unsigned shift = (offset & 3u) * 8;
  // An 8-bit write at PCI_BAR0 + 3 has shift 24 and lanes 0xFF000000, so the merge replaces the
  // top byte and keeps the other three.
  uint32_t lanes = Ones(bits) << shift;
  uint32_t merged = (Raw(bar, 32) & ~lanes) | ((value << shift) & lanes);
  // BARs 3 to 5 have no entry and count as size 0. Other sizes must be powers of two for the mask:
  // with 16 MiB, all ones leaves 0xFF000000.
  uint32_t size = index < bar_sizes_.size() ? bar_sizes_[index] : 0;
  // Address bits below the size are hard-wired to 0, and so are the type
  // bits 3:0 (32-bit, non-prefetchable memory); that is what makes the
  // all-ones write read back the size mask.
  SetRaw(bar, 32, size == 0 ? 0 : merged & ~(size - 1) & 0xFFFFFFF0u);
}

uint32_t TraceWindowMemory::Read(uint32_t offset, unsigned bits) const {
  uint32_t value = 0;
  // Summed in 64 bits so that an offset near 4 GiB cannot wrap past the check. An access that
  // straddles the end is refused whole.
  if ((uint64_t)offset + bits / 8 > kSize) return Ones(bits);
  std::memcpy(&value, bytes_.get() + offset, bits / 8);
  return value;
}

void TraceWindowMemory::Write(uint32_t offset, unsigned bits, uint32_t value) {
  if ((uint64_t)offset + bits / 8 > kSize) return;
  std::memcpy(bytes_.get() + offset, &value, bits / 8);
}

TracePath::TracePath(PciBus &root_bus, PciBridge &root_port, PciBridge &bridge,
                     TraceEndpoint *endpoint)
    : root_port(root_port), bridge(bridge), endpoint(endpoint), root_bus_(root_bus) {}

uint64_t TracePath::WindowBase() const {
  if (endpoint == nullptr || !endpoint->MemoryDecode() || endpoint->Bar0Base() == 0) return 0;
  uint8_t endpoint_bus = bridge.SecondaryBus();
  // A secondary bus of 0 counts as not numbered; otherwise the root bus must lead to this very
  // endpoint, so numbers that route elsewhere hide the window.
  if (endpoint_bus == 0 || root_bus_.Route(0, endpoint_bus, 0, 0) != endpoint) return 0;
  uint64_t base = (uint64_t)endpoint->Bar0Base() + kWindowOffset;
  uint64_t last = base + TraceWindowMemory::kSize - 1;
  for (const PciBridge *hop : {&root_port, &bridge}) {
    if (!hop->ForwardsMemory(base) || !hop->ForwardsMemory(last)) return 0;
  }
  return base;
}

bool TracePath::Decodes(uint64_t address) const {
  uint64_t base = WindowBase();
  // Without the test for 0, an undecoded window would claim the lowest 4 MiB of memory.
  return base != 0 && address >= base && address < base + TraceWindowMemory::kSize;
}

uint32_t TracePath::MmioRead(uint64_t address, unsigned bits) {
  return window.Read((uint32_t)(address - WindowBase()), bits);
}

void TracePath::MmioWrite(uint64_t address, unsigned bits, uint32_t value) {
  window.Write((uint32_t)(address - WindowBase()), bits, value);
}

void SetBootProcessor(Machine &machine, bool boot_processor) {
  machine.SetMsr(::IA32_APIC_BASE, kApicBase | kApicGlobalEnable | (boot_processor ? kApicBsp : 0));
}

TracePath &AddTracePath(Machine &machine, const TracePathOptions &options) {
  PciBus &root_bus = machine.Pci();
  auto &root_port =
      root_bus.Add<PciBridge>(TracePath::kRootPortDevice, 0, kRootPortVendorId, kRootPortDeviceId);
  auto &bridge = root_port.Bus().Add<PciBridge>(0, 0, kBridgeVendorId, kBridgeDeviceId);
  TraceEndpoint *endpoint = nullptr;
  if (options.endpoint_present) {
    endpoint = &bridge.Bus().Add<TraceEndpoint>(0, 0, options.bar_sizes);
  }
  auto &path = machine.AddMmioDevice<TracePath>(root_bus, root_port, bridge, endpoint);
  path.window.SetHeader(options.header);
  path.window.SetPosition(options.position);
  if (options.bus_numbers_given) {
    // The bridge sits on the root port's secondary bus S and leads to S+1.
    uint32_t secondary = (options.given_bus_numbers >> 8) & 0xFF;
    GiveWindow(root_port, options.given_bus_numbers);
    // With the default 0x00020100, S is 1 and the bridge gets 0x00020201: primary 1, secondary 2,
    // subordinate 2.
    GiveWindow(bridge, secondary | (secondary + 1) << 8 | (secondary + 1) << 16);
    if (endpoint != nullptr) {
      // This skips the masking in ConfigWrite, so kGivenBar0 must itself be aligned to the BAR's
      // size.
      endpoint->SetRaw(PCI_BAR0, 32, kGivenBar0);
      endpoint->SetRaw(PCI_COMMAND, 16, kGivenCommand);
    }
  }
  SetBootProcessor(machine, options.boot_processor);
  return path;
}

std::string TraceWindowText(const TraceWindowMemory &window) {
  uint32_t end = std::min(window.Position(), ::TRACE_POSITION_LIMIT);
  std::string text;
  text.reserve(end);
  for (uint32_t position = 0; position < end; position++) {
    text.push_back((char)(window.TextByte(position) ^ ::TRACE_SCRAMBLE_BYTE));
  }
  return text;
}

}  // namespace sim
