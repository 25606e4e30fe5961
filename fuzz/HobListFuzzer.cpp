// Hostile HOB lists through every reader of the driver that walks them: the
// HOB library's GUID lookups and the constructors of the pointer table, the
// level mask, the interconnect and RAS data and the memory-map copy. Each
// must find what an independent walk of the same bytes finds, and read
// nothing outside the list.
//
// The input is a sequence of HOBs, each a control byte and then:
//   GUID HOB:         name selector, data length / 8, data
//   GUID HOB, raw:    name selector, 16-bit HobLength (any value), data
//   HOB of any type:  16-bit type, 16-bit HobLength, body
// The list lies in a heap block of exactly its size, closed by an end HOB,
// so any read past it is caught. Two things the earlier boot phase never
// hands over stay out: a HOB whose length runs past the list, and a HOB of
// a name the driver reads with less data than its reader takes (the
// pointer table's 8 slots, the map's address, the mask, the interconnect
// parts: fixed sizes the driver does not compare with HobLength). Such a
// HOB is lengthened to that size.
#include <Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "debug/DebugLevelMask.h"
#include "fuzz/FuzzInput.h"
#include "kit/HobLib.h"
#include "kit/ServicesTables.h"
#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/XslHostDataLib/XslHostDataLib.h"
#include "sim/Cmos.h"
#include "sim/DriverState.h"
#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"
#include "sim/SiliconRecords.h"
#include "sim/TracePath.h"

namespace {

constexpr uint16_t kGuidHobType = 4;
constexpr uint16_t kEndHobType = 0xFFFF;
constexpr size_t kHeaderSize = 8;
constexpr size_t kGuidHobHeaderSize = 24;
constexpr size_t kMaxHobs = 64;
constexpr size_t kMaxListSize = 128 * 1024;
constexpr size_t kMemoryMapSize = 36740;

// The names the driver looks for, and how many data bytes its reader of
// each takes whatever the HOB's length says.
struct Name {
  EFI_GUID guid;
  size_t read;
};
enum NameIndex { kPointerTable, kMemoryMap, kLevel, kPart1, kPart2, kPart3, kPolicy, kConfig };
const std::array<Name, 8> &Names() {
  static const std::array<Name, 8> names = {{
      {sim::kStaticPointerTableHobGuid, 8 * 8},  // slots 0..7
      {sim::kSystemMemoryMapHobGuid, 8},         // the map's address
      {sim::kGenericVariableGuid, 4},            // the mask
      {sim::kXslHostDataPart1HobGuid, sim::kXslHostDataPartSizes[0]},
      {sim::kXslHostDataPart2HobGuid, sim::kXslHostDataPartSizes[1]},
      {sim::kXslHostDataPart3HobGuid, sim::kXslHostDataPartSizes[2]},
      {sim::kRasRcPolicyHobGuid, 0},
      {sim::kRasRcConfigHobGuid, 0},
  }};
  return names;
}

uint16_t Get16(const uint8_t *at) { return (uint16_t)(at[0] | at[1] << 8); }
void Put16(uint8_t *at, uint16_t value) {
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
}

EFI_GUID ChooseName(fuzz::Input &in) {
  uint8_t selector = in.Byte();
  if (selector % 16 < Names().size()) return Names()[selector % 16].guid;
  EFI_GUID guid{};
  if (selector % 16 == 8) {
    // One byte away from a name the driver looks for: the two halves of
    // the comparison each get their chance to differ.
    guid = Names()[in.Byte() % Names().size()].guid;
    reinterpret_cast<uint8_t *>(&guid)[in.Byte() % 16] ^= (uint8_t)(in.Byte() | 1);
    return guid;
  }
  in.Bytes(reinterpret_cast<uint8_t *>(&guid), sizeof(guid));
  return guid;
}

struct List {
  std::unique_ptr<uint8_t[]> memory;
  size_t size = 0;
};

List BuildList(fuzz::Input &in, const uint8_t *memory_map) {
  std::vector<uint8_t> bytes;
  for (size_t count = 0; count < kMaxHobs && !in.empty(); count++) {
    uint8_t control = in.Byte();
    uint16_t type = kGuidHobType;
    size_t length = 0;
    EFI_GUID name{};
    switch (control % 4) {
      case 0:
      case 1:
        name = ChooseName(in);
        length = kGuidHobHeaderSize + 8 * (size_t)in.Byte();
        break;
      case 2:
        name = ChooseName(in);
        length = in.Value(16);
        break;
      default:
        type = (uint16_t)in.Value(16);
        length = in.Value(16);
        if (type == kGuidHobType) in.Bytes(reinterpret_cast<uint8_t *>(&name), sizeof(name));
        break;
    }
    if (type == kGuidHobType && length >= kGuidHobHeaderSize) {
      for (const Name &known : Names()) {
        size_t least = kGuidHobHeaderSize + known.read;
        if (std::memcmp(&name, &known.guid, sizeof(name)) == 0 && length < least) {
          length = length % 8 == 0 ? (least + 7) & ~size_t{7} : least;
        }
      }
    }
    // A length below the header ends every walk there, but the header
    // itself is still in memory.
    size_t start = bytes.size();
    size_t room = length < kHeaderSize ? kHeaderSize : length;
    if (start + room + kHeaderSize > kMaxListSize) break;
    bytes.resize(start + room, 0);
    Put16(&bytes[start], type);
    Put16(&bytes[start + 2], (uint16_t)length);
    size_t body = kHeaderSize;
    if (type == kGuidHobType) {
      body += std::min(sizeof(name), room - kHeaderSize);
      std::memcpy(&bytes[start + kHeaderSize], &name, body - kHeaderSize);
    }
    in.Bytes(&bytes[start + body], room - body);
    if (length < kHeaderSize) break;
  }
  size_t end = bytes.size();
  bytes.resize(end + kHeaderSize, 0);
  Put16(&bytes[end], kEndHobType);
  Put16(&bytes[end + 2], kHeaderSize);

  // The memory-map HOB holds an address: 0, or that of a real map.
  for (size_t at = 0;;) {
    uint16_t type = Get16(&bytes[at]), length = Get16(&bytes[at + 2]);
    if (type == kEndHobType || length < kHeaderSize) break;
    if (type == kGuidHobType && length >= kGuidHobHeaderSize &&
        std::memcmp(&bytes[at + kHeaderSize], &Names()[kMemoryMap].guid, sizeof(EFI_GUID)) == 0) {
      uint8_t *data = &bytes[at + kGuidHobHeaderSize];
      uint64_t address = 0;
      std::memcpy(&address, data, sizeof(address));
      if (address != 0) address = (uint64_t)(uintptr_t)memory_map;
      std::memcpy(data, &address, sizeof(address));
    }
    at += length;
  }

  List list;
  list.size = bytes.size();
  list.memory.reset(new uint8_t[list.size]);
  std::memcpy(list.memory.get(), bytes.data(), list.size);
  return list;
}

// The first GUID HOB named `name` at or after `hob`, walked independently of the kit: the list
// ends at the end HOB and at a HOB shorter than its header; a GUID HOB too
// short to hold a name has none.
const uint8_t *FindGuidHob(const uint8_t *hob, const EFI_GUID &name) {
  for (;;) {
    uint16_t type = Get16(hob), length = Get16(hob + 2);
    if (type == kEndHobType) return nullptr;
    if (type == kGuidHobType && length >= kGuidHobHeaderSize &&
        std::memcmp(hob + kHeaderSize, &name, sizeof(name)) == 0) {
      return hob;
    }
    if (length < kHeaderSize) return nullptr;
    hob += length;
  }
}

void Expect(bool condition, const char *what) {
  if (!condition) fuzz::Finding(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<uint8_t> memory_map = [] {
    std::vector<uint8_t> map(kMemoryMapSize);
    for (size_t i = 0; i < map.size(); i++) map[i] = (uint8_t)(i * 7 + 3);
    return map;
  }();
  fuzz::Input in(data, size);
  // An exact copy, so that a read past the map is caught too.
  std::unique_ptr<uint8_t[]> map(new uint8_t[kMemoryMapSize]);
  std::memcpy(map.get(), memory_map.data(), kMemoryMapSize);
  List list = BuildList(in, map.get());

  ResetDriverState();
  {
    sim::Machine m;
    m.Trace().enabled = false;
    m.AddIoDevice<sim::Cmos>();
    sim::SetBootProcessor(m, false);  // keeps debug text out of the trace window
    m.Hobs().Publish();
    m.SetConfigurationTable(sim::kHobListGuid, list.memory.get());

    EFI_STATUS pointer_table = 0, xsl = 0, ras = 0, memory = 0;
    sim::RunResult run = m.Run([&] {
      DebugLevelMaskConstructor(m.ImageHandle(), m.SystemTable());
      UefiBootServicesTableLibConstructor(m.ImageHandle(), m.SystemTable());
      UefiRuntimeServicesTableLibConstructor(m.ImageHandle(), m.SystemTable());
      DxeHobLibConstructor(m.ImageHandle(), m.SystemTable());
      pointer_table = SysHostPointerLibConstructor();
      xsl = XslHostDataLibConstructor(m.ImageHandle(), m.SystemTable());
      ras = DxeRasRcDataLibConstructor(m.ImageHandle(), m.SystemTable());
      memory = NvdimmCommonLibConstructor();
      // Every HOB of each name, as a reader that wants more than the first.
      for (const Name &name : Names()) {
        const uint8_t *expected = FindGuidHob(list.memory.get(), name.guid);
        for (VOID *hob = GetFirstGuidHob(&name.guid); hob != nullptr;
             hob = GetNextGuidHob(&name.guid, (uint8_t *)hob + Get16((uint8_t *)hob + 2))) {
          Expect(expected == hob, "the kit's walk and the independent walk differ");
          expected = FindGuidHob(expected + Get16(expected + 2), name.guid);
        }
        Expect(expected == nullptr, "the kit misses a GUID HOB");
      }
    });
    Expect(!run.halted, "a reader stopped the boot");

    const uint8_t *found[8];
    for (size_t i = 0; i < Names().size(); i++)
      found[i] = FindGuidHob(list.memory.get(), Names()[i].guid);

    const uint8_t *table = found[kPointerTable];
    Expect(mStaticPointerTable == (table ? (const void *)(table + kGuidHobHeaderSize) : nullptr),
           "the pointer table is not the first pointer-table HOB's data");
    Expect(pointer_table == (table ? EFI_SUCCESS : EFI_NOT_FOUND), "pointer-table status");
    uint64_t slot7 = 0;
    if (table) std::memcpy(&slot7, table + kGuidHobHeaderSize + 56, sizeof(slot7));
    Expect(GetSysHostPointer() == slot7, "the SysHost address is not slot 7");

    uint32_t mask = 0;  // CMOS holds 0 when there is no level HOB
    if (found[kLevel]) std::memcpy(&mask, found[kLevel] + kGuidHobHeaderSize, sizeof(mask));
    Expect(mDebugLevelMask == mask, "the level mask is not the level HOB's");

    bool parts = found[kPart1] && found[kPart2] && found[kPart3];
    void *installed = m.FindProtocol(sim::kXslHostDataProtocolGuid);
    Expect(xsl == (parts ? EFI_SUCCESS : EFI_NOT_FOUND), "interconnect status");
    Expect((installed != nullptr) == parts, "interconnect protocol installed without its parts");
    if (parts) {
      const uint8_t *record = static_cast<const uint8_t *>(installed);
      size_t offset = 0;
      for (size_t part = 0; part < 3; part++) {
        size_t bytes = sim::kXslHostDataPartSizes[part];
        Expect(std::memcmp(record + offset, found[kPart1 + part] + kGuidHobHeaderSize, bytes) == 0,
               "interconnect record differs from its HOBs");
        offset += bytes;
      }
    }
    Expect(ras == (found[kPolicy] && found[kConfig] ? EFI_SUCCESS : EFI_NOT_FOUND), "RAS status");

    uint64_t address = 0;
    if (found[kMemoryMap]) {
      std::memcpy(&address, found[kMemoryMap] + kGuidHobHeaderSize, sizeof(address));
    }
    Expect(memory == (address ? EFI_SUCCESS : EFI_NOT_FOUND), "memory-map status");
    Expect((mSystemMemoryMap != nullptr) == (address != 0), "memory-map copy without a map");
    if (address) {
      Expect(std::memcmp(mSystemMemoryMap, map.get(), kMemoryMapSize) == 0,
             "the memory-map copy differs from the map");
    }
    Expect(m.FirmwareErrors().empty(), "the firmware saw a fault");
  }
  ResetDriverState();
  return 0;
}
