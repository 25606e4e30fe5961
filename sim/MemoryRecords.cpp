/*
 * Turns a structured memory description, or raw bytes, into the two records and places them in a
 * simulated machine. A description is filled slot by slot, then BuildSysHost writes the integrity
 * mode and measurements into one zeroed buffer while BuildMemoryMap writes presence flags and
 * identities into another. AddMemoryRecords copies both into page storage made through the
 * machine, lists that storage as firmware memory and publishes HOBs holding its addresses.
 * PmemSlots reads a finished map back and yields the slots it marks as populated.
 */
#include "sim/MemoryRecords.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/HobList.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"
#include "sim/RecordLayout.h"

namespace sim {
namespace {

using namespace layout;

// No bounds check is made: offset + N must lie within bytes, which the builders ensure by sizing
// the buffer for the whole record first.
template <size_t N>
void Lay(std::vector<uint8_t> &bytes, size_t offset, const std::array<uint8_t, N> &field) {
  std::memcpy(bytes.data() + offset, field.data(), N);
}

}  // namespace

// The seed differs for every position with channel below 8 and dimm below 2. Socket 1, channel 2,
// dimm 1 gives 16 + 4 + 1 = 21, so identity_a starts at 0xB5 and the serial reads PMEM-S1C2D1.
DimmDescription MemoryDescription::PatternDimm(unsigned socket, unsigned channel, unsigned dimm) {
  DimmDescription d;
  uint8_t seed = (uint8_t)(socket * 16 + channel * 2 + dimm);
  for (size_t i = 0; i < d.identity_a.size(); i++) d.identity_a[i] = (uint8_t)(0xA0 + seed + i);
  for (size_t i = 0; i < d.identity_b.size(); i++) d.identity_b[i] = (uint8_t)(0xB0 + seed + i);
  std::string serial = "PMEM-S" + std::to_string(socket) + "C" + std::to_string(channel) + "D" +
                       std::to_string(dimm);
  // At most 30 bytes are copied and no terminator; the bytes after a shorter serial stay zero from
  // the array's initialiser.
  std::memcpy(d.identity_c.data(), serial.data(), std::min(serial.size(), d.identity_c.size()));
  for (size_t i = 0; i < d.measurement.size(); i++) {
    // The cast keeps the low 8 bits: with seed 21, byte 0 is 148, and byte 20 is 408 - 256 = 152.
    // As 7 is odd, two different seeds never give the same first byte.
    d.measurement[i] = (uint8_t)(seed * 7 + i * 13 + 1);
  }
  return d;
}

MemoryDescription MemoryDescription::SingleDimm(unsigned socket, unsigned channel, unsigned dimm) {
  MemoryDescription description;
  description.Dimm(socket, channel, dimm) = PatternDimm(socket, channel, dimm);
  return description;
}

// More than 4 sockets makes Dimm throw std::out_of_range. Channels are not limited here, but the
// builders ignore those from index 8 on.
MemoryDescription MemoryDescription::Full(unsigned sockets, unsigned channels) {
  MemoryDescription description;
  for (unsigned s = 0; s < sockets; s++) {
    for (unsigned c = 0; c < channels; c++) {
      for (unsigned d = 0; d < 2; d++) description.Dimm(s, c, d) = PatternDimm(s, c, d);
    }
  }
  return description;
}

// Creates whatever is missing on the way to the slot. Asking for channel 3 of an empty socket also
// makes channels 0 to 2, enabled but without DIMMs. Growing the channel list may move its
// elements, so a reference from an earlier call for the same socket must not be kept across this
// one.
DimmDescription &MemoryDescription::Dimm(unsigned socket, unsigned channel, unsigned dimm) {
  auto &slot = sockets.at(socket);
  if (!slot) slot.emplace();
  if (slot->channels.size() <= channel) slot->channels.resize(channel + 1);
  auto &entry = slot->channels.at(channel).dimms.at(dimm);
  if (!entry) entry.emplace();
  return *entry;
}

// A measurement is written for every described DIMM, whatever its socket's present byte, its
// channel's enabled byte or its own entry bytes say; those flags go only into the memory map.
std::vector<uint8_t> BuildSysHost(const MemoryDescription &description) {
  std::vector<uint8_t> bytes(kSysHostSize, 0);
  std::memcpy(bytes.data() + kIntegrityMode, &description.integrity_mode, 4);
  for (unsigned s = 0; s < 4; s++) {
    if (!description.sockets[s]) continue;
    const auto &channels = description.sockets[s]->channels;
    for (unsigned c = 0; c < channels.size() && c < 8; c++) {
      for (unsigned d = 0; d < 2; d++) {
        if (const auto &dimm = channels[c].dimms[d]) {
          Lay(bytes, MeasurementOffset(s, c, d), dimm->measurement);
        }
      }
    }
  }
  return bytes;
}

// Flags are copied as given, and a zero flag does not stop the walk. A socket with present = 0
// therefore still gets its channel and DIMM bytes, which lets a test describe a populated socket
// that readers should skip.
std::vector<uint8_t> BuildMemoryMap(const MemoryDescription &description) {
  std::vector<uint8_t> bytes(kMemoryMapSize, 0);
  bytes[kPmemPresent] = description.pmem_present;
  for (unsigned s = 0; s < 4; s++) {
    if (!description.sockets[s]) continue;
    const SocketDescription &socket = *description.sockets[s];
    bytes[SocketPresentOffset(s)] = socket.present;
    for (unsigned c = 0; c < socket.channels.size() && c < 8; c++) {
      const ChannelDescription &channel = socket.channels[c];
      bytes[ChannelEnabledOffset(s, c)] = channel.enabled;
      for (unsigned d = 0; d < 2; d++) {
        const auto &dimm = channel.dimms[d];
        // An absent DIMM leaves both of its entry bytes zero, so PmemSlots passes over it.
        if (!dimm) continue;
        bytes[DimmFieldOffset(s, c, d, kDimmEnableA)] = dimm->present_a;
        bytes[DimmFieldOffset(s, c, d, kDimmEnableB)] = dimm->present_b;
        Lay(bytes, DimmFieldOffset(s, c, d, kDimmIdentityA), dimm->identity_a);
        Lay(bytes, DimmFieldOffset(s, c, d, kDimmIdentityB), dimm->identity_b);
        Lay(bytes, DimmFieldOffset(s, c, d, kDimmIdentityC), dimm->identity_c);
      }
    }
  }
  return bytes;
}

MemoryRecords &AddMemoryRecords(Machine &machine, std::vector<uint8_t> syshost,
                                std::vector<uint8_t> memory_map,
                                const MemoryRecordOptions &options) {
  // Both sizes are checked before anything is added, so a throw here leaves the machine unchanged.
  // Longer records are accepted and kept whole.
  if (syshost.size() < kSysHostSize) {
    throw std::invalid_argument("SysHost record shorter than " + std::to_string(kSysHostSize));
  }
  if (memory_map.size() < kMemoryMapSize) {
    throw std::invalid_argument("memory map shorter than " + std::to_string(kMemoryMapSize));
  }
  MemoryRecords &records = machine.Make<MemoryRecords>();
  // The storage must have its final size before its address is handed out below. Resizing either
  // record later could move it and leave the firmware memory list and the HOBs pointing at freed
  // pages.
  records.syshost.assign(syshost.begin(), syshost.end());
  records.memory_map.assign(memory_map.begin(), memory_map.end());
  machine.AddFirmwareMemory(records.syshost.data(), records.syshost.size(), EfiBootServicesData);
  machine.AddFirmwareMemory(records.memory_map.data(), records.memory_map.size(),
                            EfiBootServicesData);
  if (options.pointer_table_hob) {
    // The table never has fewer than 8 entries, because slot 7 occupies bytes 56 to 63. The
    // default of 16 slots gives 128 bytes.
    std::vector<uint8_t> table(std::max<size_t>(options.pointer_table_slots, 8) * 8, 0);
    uint64_t address =
        options.syshost_address_zero ? 0 : (uint64_t)(uintptr_t)records.syshost.data();
    std::memcpy(table.data() + 8 * kSysHostSlot, &address, 8);
    machine.Hobs().AddGuidHob(kStaticPointerTableHobGuid, table);
  }
  if (options.memory_map_hob) {
    uint64_t address =
        options.memory_map_address_zero ? 0 : (uint64_t)(uintptr_t)records.memory_map.data();
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &address, 8);
    machine.Hobs().AddGuidHob(kSystemMemoryMapHobGuid, data);
  }
  machine.Hobs().Publish();
  if (options.pointer_table_hob) {
    // The local table is gone by this point, so the pointer is taken from the HOB list. It stays
    // null when the option leaves the HOB out.
    records.pointer_table =
        reinterpret_cast<uint64_t *>(machine.Hobs().GuidHobData(kStaticPointerTableHobGuid));
  }
  return records;
}

MemoryRecords &AddMemoryRecords(Machine &machine, const MemoryDescription &description,
                                const MemoryRecordOptions &options) {
  return AddMemoryRecords(machine, BuildSysHost(description), BuildMemoryMap(description), options);
}

std::vector<uint8_t> ReadRecordFile(const std::string &path, size_t min_size) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error(path + ": cannot be read");
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  if (bytes.size() < min_size) {
    throw std::runtime_error(path + ": " + std::to_string(bytes.size()) + " bytes, at least " +
                             std::to_string(min_size) + " needed");
  }
  return bytes;
}

}  // namespace sim

namespace sim {

// A map that is too short gives an empty list instead of a read past its end. For a map built from
// Full(2, 3), channels = 3 gives 12 slots starting {0,0,0}, {0,0,1}, {0,1,0}, while channels = 2
// gives 8.
std::vector<DimmSlot> PmemSlots(const std::vector<uint8_t> &memory_map, unsigned channels) {
  std::vector<DimmSlot> slots;
  if (memory_map.size() < kMemoryMapSize) return slots;
  for (unsigned s = 0; s < 4; s++) {
    if (memory_map[SocketPresentOffset(s)] == 0) continue;
    for (unsigned c = 0; c < channels && c < 8; c++) {
      if (memory_map[ChannelEnabledOffset(s, c)] == 0) continue;
      for (unsigned d = 0; d < 2; d++) {
        if (memory_map[DimmFieldOffset(s, c, d, kDimmEnableA)] != 0 &&
            memory_map[DimmFieldOffset(s, c, d, kDimmEnableB)] != 0) {
          slots.push_back({s, c, d});
        }
      }
    }
  }
  return slots;
}

}  // namespace sim
