#include "sim/MemoryRecords.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "measurement/PmemInventory.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/Machine.h"

namespace sim {

DimmDescription MemoryDescription::PatternDimm(unsigned socket, unsigned channel, unsigned dimm) {
  DimmDescription d;
  uint8_t seed = (uint8_t)(socket * 16 + channel * 2 + dimm);
  for (size_t i = 0; i < d.identity_a.size(); i++) d.identity_a[i] = (uint8_t)(0xA0 + seed + i);
  for (size_t i = 0; i < d.identity_b.size(); i++) d.identity_b[i] = (uint8_t)(0xB0 + seed + i);
  std::string serial = "PMEM-S" + std::to_string(socket) + "C" + std::to_string(channel) + "D" +
                       std::to_string(dimm);
  std::memcpy(d.identity_c.data(), serial.data(), std::min(serial.size(), d.identity_c.size()));
  for (size_t i = 0; i < d.measurement.size(); i++) {
    d.measurement[i] = (uint8_t)(seed * 7 + i * 13 + 1);
  }
  return d;
}

MemoryDescription MemoryDescription::SingleDimm(unsigned socket, unsigned channel, unsigned dimm) {
  MemoryDescription description;
  description.Dimm(socket, channel, dimm) = PatternDimm(socket, channel, dimm);
  return description;
}

MemoryDescription MemoryDescription::Full(unsigned sockets, unsigned channels) {
  MemoryDescription description;
  for (unsigned s = 0; s < sockets; s++) {
    for (unsigned c = 0; c < channels; c++) {
      for (unsigned d = 0; d < 2; d++) description.Dimm(s, c, d) = PatternDimm(s, c, d);
    }
  }
  return description;
}

DimmDescription &MemoryDescription::Dimm(unsigned socket, unsigned channel, unsigned dimm) {
  auto &slot = sockets.at(socket);
  if (!slot) slot.emplace();
  if (slot->channels.size() <= channel) slot->channels.resize(channel + 1);
  auto &entry = slot->channels.at(channel).dimms.at(dimm);
  if (!entry) entry.emplace();
  return *entry;
}

std::vector<uint8_t> BuildSysHost(const MemoryDescription &description) {
  std::vector<uint8_t> bytes(kSysHostSize, 0);
  std::memcpy(bytes.data() + SYSHOST_INTEGRITY_MODE, &description.integrity_mode, 4);
  for (unsigned s = 0; s < 4; s++) {
    if (!description.sockets[s]) continue;
    const auto &channels = description.sockets[s]->channels;
    for (unsigned c = 0; c < channels.size() && c < 8; c++) {
      for (unsigned d = 0; d < 2; d++) {
        if (const auto &dimm = channels[c].dimms[d]) {
          std::memcpy(bytes.data() + SysHostMeasurementOffset(s, c, d), dimm->measurement.data(),
                      96);
        }
      }
    }
  }
  return bytes;
}

std::vector<uint8_t> BuildMemoryMap(const MemoryDescription &description) {
  std::vector<uint8_t> bytes(kMemoryMapSize, 0);
  bytes[MEMMAP_PMEM_PRESENT] = description.pmem_present;
  for (unsigned s = 0; s < 4; s++) {
    if (!description.sockets[s]) continue;
    const SocketDescription &socket = *description.sockets[s];
    bytes[MemMapSocketPresentOffset(s)] = socket.present;
    for (unsigned c = 0; c < socket.channels.size() && c < 8; c++) {
      const ChannelDescription &channel = socket.channels[c];
      bytes[MemMapChannelEnabledOffset(s, c)] = channel.enabled;
      for (unsigned d = 0; d < 2; d++) {
        const auto &dimm = channel.dimms[d];
        if (!dimm) continue;
        bytes[MemMapDimmFieldOffset(s, c, d, DIMM_ENTRY_PRESENT_A)] = dimm->present_a;
        bytes[MemMapDimmFieldOffset(s, c, d, DIMM_ENTRY_PRESENT_B)] = dimm->present_b;
        std::memcpy(&bytes[MemMapDimmFieldOffset(s, c, d, DIMM_ENTRY_IDENTITY_A)],
                    dimm->identity_a.data(), IDENTITY_A_SIZE);
        std::memcpy(&bytes[MemMapDimmFieldOffset(s, c, d, DIMM_ENTRY_IDENTITY_B)],
                    dimm->identity_b.data(), IDENTITY_B_SIZE);
        std::memcpy(&bytes[MemMapDimmFieldOffset(s, c, d, DIMM_ENTRY_IDENTITY_C)],
                    dimm->identity_c.data(), IDENTITY_C_SIZE);
      }
    }
  }
  return bytes;
}

MemoryRecords &AddMemoryRecords(Machine &machine, std::vector<uint8_t> syshost,
                                std::vector<uint8_t> memory_map,
                                const MemoryRecordOptions &options) {
  if (syshost.size() < kSysHostSize) {
    throw std::invalid_argument("SysHost record shorter than " + std::to_string(kSysHostSize));
  }
  if (memory_map.size() < kMemoryMapSize) {
    throw std::invalid_argument("memory map shorter than " + std::to_string(kMemoryMapSize));
  }
  NameGuid(gStaticPointerTableHobGuid, "gStaticPointerTableHobGuid");
  NameGuid(gSystemMemoryMapHobGuid, "gSystemMemoryMapHobGuid");
  MemoryRecords &records = machine.Make<MemoryRecords>();
  records.syshost = std::move(syshost);
  records.memory_map = std::move(memory_map);
  if (options.pointer_table_hob) {
    std::vector<uint8_t> table(std::max<size_t>(options.pointer_table_slots, 8) * 8, 0);
    uint64_t address = (uint64_t)(uintptr_t)records.syshost.data();
    std::memcpy(table.data() + 8 * STATIC_POINTER_SLOT_SYSHOST, &address, 8);
    machine.Hobs().AddGuidHob(gStaticPointerTableHobGuid, table);
  }
  if (options.memory_map_hob) {
    uint64_t address =
        options.memory_map_address_zero ? 0 : (uint64_t)(uintptr_t)records.memory_map.data();
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &address, 8);
    machine.Hobs().AddGuidHob(gSystemMemoryMapHobGuid, data);
  }
  machine.Hobs().Publish();
  if (options.pointer_table_hob) {
    records.pointer_table =
        reinterpret_cast<uint64_t *>(machine.Hobs().GuidHobData(gStaticPointerTableHobGuid));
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
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  if (bytes.size() < min_size) {
    throw std::runtime_error(path + ": " + std::to_string(bytes.size()) + " bytes, at least " +
                             std::to_string(min_size) + " needed");
  }
  return bytes;
}

}  // namespace sim
