// Hostile SysHost records, memory maps and DDR channel counts through a
// whole boot: entry point, End of DXE, the walk and the TPM step. The boot
// must end, and the TPM must receive exactly the events the simulator's own
// reading of the same records expects, byte for byte, in order.
//
// The input: the channel count, the integrity-mode flag (4 bytes), the
// PMem-present byte, the present bytes of the 4 sockets, the enabled bytes
// of their 32 channels and the two enable bytes of each of the 64 DIMM
// entries; whatever follows fills every other byte of both records, over
// and over (zeros when nothing follows).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "sim/ExpectedEvents.h"
#include "sim/MemoryRecords.h"
#include "sim/RecordLayout.h"
#include "tools/ferncliff-sim/Boot.h"

namespace {

constexpr uint32_t kSpdmFirmwareBlob = 0x800000E1;

void Expect(bool condition, const char *what) {
  if (!condition) fuzz::Finding(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace layout = sim::layout;
  fuzz::Input in(data, size);
  uint8_t channel_count = in.Byte();
  uint8_t integrity[4], pmem_present = 0;
  uint8_t socket_present[4] = {}, channel_enabled[4][8] = {}, dimm_enabled[4][8][2][2] = {};
  in.Bytes(integrity, sizeof(integrity));
  pmem_present = in.Byte();
  in.Bytes(socket_present, sizeof(socket_present));
  in.Bytes(&channel_enabled[0][0], sizeof(channel_enabled));
  in.Bytes(&dimm_enabled[0][0][0][0], sizeof(dimm_enabled));
  size_t fill_size = 0;
  const uint8_t *fill = in.Rest(&fill_size);

  ferncliff::MachineConfig config;
  config.ddr_max_ch = channel_count;
  config.syshost.assign(sim::kSysHostSize, 0);
  config.memory_map.assign(sim::kMemoryMapSize, 0);
  // The two records as one run of filler: the map goes on where the
  // SysHost record ends.
  if (fill_size > 0) {
    for (std::vector<uint8_t> *record : {&config.syshost, &config.memory_map}) {
      size_t start = record == &config.syshost ? 0 : sim::kSysHostSize % fill_size;
      for (size_t at = 0; at < record->size();) {
        size_t from = (start + at) % fill_size;
        size_t count = std::min(fill_size - from, record->size() - at);
        std::memcpy(record->data() + at, fill + from, count);
        at += count;
      }
    }
  }
  std::memcpy(&config.syshost[layout::kIntegrityMode], integrity, sizeof(integrity));
  config.memory_map[layout::kPmemPresent] = pmem_present;
  for (unsigned s = 0; s < 4; s++) {
    config.memory_map[layout::SocketPresentOffset(s)] = socket_present[s];
    for (unsigned c = 0; c < 8; c++) {
      config.memory_map[layout::ChannelEnabledOffset(s, c)] = channel_enabled[s][c];
      for (unsigned d = 0; d < 2; d++) {
        config.memory_map[layout::DimmFieldOffset(s, c, d, layout::kDimmEnableA)] =
            dimm_enabled[s][c][d][0];
        config.memory_map[layout::DimmFieldOffset(s, c, d, layout::kDimmEnableB)] =
            dimm_enabled[s][c][d][1];
      }
    }
  }

  std::vector<sim::ExpectedEvent> expected;
  uint32_t integrity_mode = 0;
  std::memcpy(&integrity_mode, integrity, sizeof(integrity_mode));
  if (integrity_mode != 1 && pmem_present != 0) {
    expected = sim::ExpectedEvents(config.memory_map.data(), config.syshost.data(), channel_count);
  }

  ferncliff::BootSession boot(config);
  boot.Run(nullptr, [](sim::Machine &m) { m.Trace().enabled = false; });
  Expect(!boot.halted(), "the boot stopped");
  Expect(boot.entry_status() == EFI_SUCCESS, "the entry point failed");
  Expect(boot.machine().FirmwareErrors().empty(), "the firmware saw a fault");

  const std::vector<sim::Tcg2Tpm::Call> &calls = boot.tcg2()->Calls();
  eventlog::CryptoAgileLog log = boot.tcg2()->DecodedLog();
  Expect(log.ok(), "the event log does not decode");
  Expect(calls.size() == expected.size(), "not one measurement per expected module");
  Expect(log.events.size() == expected.size(), "not one event per expected module");
  for (size_t i = 0; i < expected.size(); i++) {
    Expect(log.events[i].pcr == 2 && log.events[i].type == kSpdmFirmwareBlob,
           "an event of the wrong PCR or type");
    Expect(log.events[i].data.size() == 228, "an event record not 228 bytes long");
    Expect(log.events[i].data == expected[i].record, "an event record differs from its modules'");
    Expect(calls[i].hashed == expected[i].hashed, "the hashed data differs from the module's");
  }
  Expect(boot.tcg12()->Calls().empty(), "TCG 1.2 used while TCG2 succeeds");
  return 0;
}
