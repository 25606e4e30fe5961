// Producers of the records the memory initialisation code leaves for DXE:
// the SysHost record (reached through the static pointer table HOB, slot 7)
// and the system memory map (reached through the memory-map HOB). Either
// is built from a structured description or taken as raw bytes, so a dump
// of real records can be replayed.
#pragma once

#include <Uefi.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/PageBytes.h"

namespace sim {

class Machine;

inline constexpr size_t kSysHostSize = 66417;
inline constexpr size_t kMemoryMapSize = 36740;

struct DimmDescription {
  uint8_t present_a = 1;  // entry byte 19
  uint8_t present_b = 1;  // entry byte 20
  std::array<uint8_t, 5> identity_a{};
  std::array<uint8_t, 4> identity_b{};
  std::array<uint8_t, 30> identity_c{};
  std::array<uint8_t, 96> measurement{};
};

struct ChannelDescription {
  uint8_t enabled = 1;
  std::array<std::optional<DimmDescription>, 2> dimms;
};

struct SocketDescription {
  uint8_t present = 1;
  std::vector<ChannelDescription> channels;  // at most 8
};

struct MemoryDescription {
  std::array<std::optional<SocketDescription>, 4> sockets;  // absent: present byte 0
  uint32_t integrity_mode = 0;
  uint8_t pmem_present = 1;

  // A DIMM with identity and measurement bytes derived from its position,
  // so every module's records differ.
  static DimmDescription PatternDimm(unsigned socket, unsigned channel, unsigned dimm);
  // One PMem DIMM at (socket, channel, dimm) and nothing else.
  static MemoryDescription SingleDimm(unsigned socket, unsigned channel, unsigned dimm);
  // Every slot of sockets x channels x 2 holds a PMem DIMM.
  static MemoryDescription Full(unsigned sockets, unsigned channels);
  DimmDescription &Dimm(unsigned socket, unsigned channel, unsigned dimm);
};

std::vector<uint8_t> BuildSysHost(const MemoryDescription &description);
std::vector<uint8_t> BuildMemoryMap(const MemoryDescription &description);

struct MemoryRecordOptions {
  bool pointer_table_hob = true;
  bool memory_map_hob = true;
  bool memory_map_address_zero = false;  // the HOB holds a zero address
  bool syshost_address_zero = false;     // slot 7 of the table holds a zero address
  size_t pointer_table_slots = 16;
};

// The records as laid in the machine's memory; owned by the machine.
struct MemoryRecords {
  PageBytes syshost;
  PageBytes memory_map;
  uint64_t *pointer_table = nullptr;  // the HOB's data, after publishing

  uint8_t *SysHost() { return syshost.data(); }
  uint8_t *MemoryMap() { return memory_map.data(); }
};

// Lays both records and the two HOBs that lead to them (static pointer table
// with slot 7 = the SysHost address; memory-map HOB = the map's address).
// The memory map of the firmware lists both records as boot-services data,
// as it lists what the earlier boot phase allocated.
MemoryRecords &AddMemoryRecords(Machine &machine, std::vector<uint8_t> syshost,
                                std::vector<uint8_t> memory_map,
                                const MemoryRecordOptions &options = {});
MemoryRecords &AddMemoryRecords(Machine &machine, const MemoryDescription &description,
                                const MemoryRecordOptions &options = {});

// Reads a raw record from a file; throws std::runtime_error naming the file
// when it is missing or shorter than min_size.
std::vector<uint8_t> ReadRecordFile(const std::string &path, size_t min_size);

}  // namespace sim

namespace sim {

struct DimmSlot {
  unsigned socket, channel, dimm;
};

// The slots a walk of the memory map over `channels` channels per socket
// measures, in its order (socket, channel, DIMM): a present socket, an
// enabled channel and both entry bytes non-zero.
std::vector<DimmSlot> PmemSlots(const std::vector<uint8_t> &memory_map, unsigned channels);

}  // namespace sim
