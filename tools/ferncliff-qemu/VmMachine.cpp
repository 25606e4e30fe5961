/*
 * Fits a configured machine to what a QEMU q35 guest can show, and serialises the simulated
 * platform into one byte file for the harness. AdjustForVm edits a copy of the configuration and
 * notes its changes, so the simulator can boot the same machine as the VM. ExportPlatform then
 * reads the live simulated machine and feeds typed entries to a PlatformWriter, record blobs ahead
 * of the HOBs that refer to them. Addresses from the simulator's process mean nothing in the VM,
 * so HOBs carry zeros in their place and fixups that name a blob by number.
 */
#include "tools/ferncliff-qemu/VmMachine.h"

#include <Pi/Hob.h>

#include <cstring>
#include <stdexcept>

#include "harness/PlatformFile.h"
#include "sim/Cmos.h"
#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/PlatformProtocols.h"

namespace ferncliff::qemu {
namespace {

// CMOS bytes the driver reads: the baud select and the four level-mask bytes.
constexpr uint8_t kDriverCmosBytes[] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};

// These numbers link a blob entry to the HOB fixups that refer to it: Blob writes one in front of
// the record's bytes, and each fixup repeats it.
constexpr uint32_t kSysHostBlob = 1;
constexpr uint32_t kMemoryMapBlob = 2;

// Gathers the entries first and puts the file header in front only in Finish, because the header
// holds the entry count, which is known after the last Add.
class PlatformWriter {
 public:
  void Add(uint32_t kind, const std::vector<uint8_t> &payload) {
    // The size stored is that of the payload without its padding, so a reader has to round up to
    // find the next entry.
    PLATFORM_ENTRY_HEADER header{kind, (uint32_t)payload.size()};
    Append(&header, sizeof(header));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    // Pads with zeros so that the next entry starts at a multiple of 8 within bytes_: a length of
    // 21 becomes (21 + 7) & ~7 = 24, and 24 stays 24.
    bytes_.resize((bytes_.size() + 7) & ~size_t(7), 0);
    count_++;
  }
  std::vector<uint8_t> Finish() const {
    PLATFORM_FILE_HEADER header{};
    std::memcpy(header.Magic, PLATFORM_FILE_MAGIC, 8);
    header.Version = PLATFORM_FILE_VERSION;
    header.EntryCount = count_;
    std::vector<uint8_t> file(sizeof(header));
    std::memcpy(file.data(), &header, sizeof(header));
    file.insert(file.end(), bytes_.begin(), bytes_.end());
    return file;
  }

 private:
  void Append(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

// Appends the value's bytes as they lie in memory, so T has to be trivially copyable, and its
// layout and byte order become part of the file format.
template <class T>
void Put(std::vector<uint8_t> &bytes, const T &value) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// The record's own bytes start 8 bytes into the payload, after the number and a zero word.
std::vector<uint8_t> Blob(uint32_t id, const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> payload;
  Put(payload, id);
  Put(payload, uint32_t(0));
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return payload;
}

}  // namespace

// Each test edits the copy only where it differs from what the VM presents, so a machine that
// already fits comes back with no adjustments. `written` keeps the machine as it was passed in.
VmMachine AdjustForVm(const MachineConfig &machine, bool native, bool smm) {
  VmMachine vm;
  vm.written = machine;
  vm.config = machine;
  MachineConfig &c = vm.config;
  auto note = [&vm](const std::string &text) { vm.adjustments.push_back(text); };

  if (c.superio_present) {
    c.superio_present = false;
    note(
        "superio: q35 has no Super I/O chip at 0x4E/0x4F (both read 0xFF), so the driver "
        "programs a chip that is not there");
  }
  if (c.uart_primary != UartState::kOk || c.uart_secondary != UartState::kOk) {
    c.uart_primary = c.uart_secondary = UartState::kOk;
    note("uart: QEMU's 16550s at 0x3F8 and 0x2F8 are always ready");
  }
  if (c.strict_fifo) {
    c.strict_fifo = false;
    note("strict_fifo: q35's host bridge reads 0 at 0:0.0 offset 0xFC");
  }
  if (c.root_port_bus_numbers != 0) {
    c.root_port_bus_numbers = 0;
    note(
        "trace.root_port_bus_numbers: the root port starts without bus numbers, so the driver "
        "opens and closes the path itself");
  }
  if (!c.boot_processor) {
    c.boot_processor = true;
    note("boot_processor: the driver runs on the VM's boot processor");
  }
  // The branches exclude each other, and in_smm is read only once c.smm is known to hold a value.
  // Afterwards c.smm is set exactly when `smm` is true.
  if (!smm && c.smm) {
    c.smm.reset();
    note("protocols.smm_base2: this firmware has no SMM, so no SMM Base2 protocol");
  } else if (smm && !c.smm) {
    c.smm = SmmConfig{};
    note(
        "protocols.smm_base2: this firmware has SMM: its SMM Base2 protocol is there, and the "
        "driver runs outside SMM (InSmm answers false, no SMM table)");
  } else if (smm && c.smm->in_smm) {
    c.smm->in_smm = false;
    note(
        "protocols.smm_base2.in_smm: the driver runs outside SMM, so SMM Base2's InSmm answers "
        "false");
  }
  if (!c.console) {
    c.console = true;
    note("console: the firmware has a console, so the system table's ConsoleOutHandle is set");
  }
  if (!c.pcd) {
    c.pcd = true;
    note("protocols.pcd: the firmware publishes a PCD protocol");
  }
  // One TPM: swtpm as a TPM 2.0, where the firmware publishes only
  // EFI_TCG2_PROTOCOL, or as a TPM 1.2, where it publishes only
  // EFI_TCG_PROTOCOL.
  if (c.tcg2.present) {
    // TPM 2.0 wins when both kinds are configured. Its fail_status is kept, because ExportPlatform
    // hands it to the harness; a TPM 1.2 failure has no entry in the platform file and is cleared
    // instead.
    vm.tpm = TpmKind::kTpm2;
    if (c.tcg12.present) {
      c.tcg12.present = false;
      c.tcg12.fail_status.reset();
      note("tpm.tcg12: with a TPM 2.0 the firmware publishes no EFI_TCG_PROTOCOL");
    }
  } else if (c.tcg12.present) {
    vm.tpm = TpmKind::kTpm12;
    if (c.tcg12.fail_status) {
      c.tcg12.fail_status.reset();
      note("tpm.tcg12.fail_status: the firmware's TCG 1.2 protocol measures what it is given");
    }
  } else {
    // Has to be set explicitly: a new VmMachine starts out as kTpm2.
    vm.tpm = TpmKind::kNone;
  }
  return vm;
}

std::vector<uint8_t> ExportPlatform(const BootSession &session, sim::Machine &machine) {
  const MachineConfig &config = session.config();
  PlatformWriter writer;

  // The records the HOBs point at, then the HOBs in the simulated list's
  // order (the hand-off table and the end HOB are the firmware's own).
  sim::MemoryRecords *records = session.memory_records();
  // Zero stands for "no record". The fixup search tests for it, or else each zero word in a HOB
  // would pass for a record's address.
  uint64_t syshost = 0, memory_map = 0;
  if (records) {
    writer.Add(PlatformEntryBlob,
               Blob(kSysHostBlob, {records->syshost.begin(), records->syshost.end()}));
    writer.Add(PlatformEntryBlob,
               Blob(kMemoryMapBlob, {records->memory_map.begin(), records->memory_map.end()}));
    syshost = (uint64_t)(uintptr_t)records->syshost.data();
    memory_map = (uint64_t)(uintptr_t)records->memory_map.data();
  }
  sim::HobList &hobs = machine.Hobs();
  hobs.Publish();
  const uint8_t *start = hobs.Start();
  size_t offset = 0;
  bool first = true;
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= hobs.Size()) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, start + offset, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A length below the header's size could keep the walk from moving forward, and one past the
    // end would read beyond the list. Either one ends the export with an exception.
    if (header.HobLength < sizeof(header) || offset + header.HobLength > hobs.Size()) {
      throw std::runtime_error("the simulated HOB list is malformed at offset " +
                               std::to_string(offset));
    }
    if (!first) {
      std::vector<uint8_t> hob(start + offset, start + offset + header.HobLength);
      std::vector<PLATFORM_HOB_FIXUP> fixups;
      // Looks at each 8-byte word behind a GUID HOB's 24-byte header, so a 40-byte HOB is searched
      // at offsets 24 and 32. An address is found only at a multiple of 8; a HOB of 24 bytes or
      // less gets no fixups.
      for (uint32_t at = sizeof(EFI_HOB_GUID_TYPE); at + 8 <= hob.size(); at += 8) {
        uint64_t value;
        std::memcpy(&value, hob.data() + at, 8);
        if (syshost && value == syshost) fixups.push_back({at, kSysHostBlob});
        if (memory_map && value == memory_map) fixups.push_back({at, kMemoryMapBlob});
      }
      // The harness writes the records' addresses there; the simulator's
      // own would make the file differ from one process to the next.
      for (const PLATFORM_HOB_FIXUP &fixup : fixups) {
        std::memset(hob.data() + fixup.Offset, 0, 8);
      }
      std::vector<uint8_t> payload;
      // Payload order: the fixup count, the fixups, then the HOB with its addresses zeroed. Fixup
      // offsets count from the start of the HOB, not of the payload.
      Put(payload, PLATFORM_HOB{(uint32_t)fixups.size(), 0});
      for (const PLATFORM_HOB_FIXUP &fixup : fixups) Put(payload, fixup);
      payload.insert(payload.end(), hob.begin(), hob.end());
      writer.Add(PlatformEntryHob, payload);
    }
    first = false;
    offset += header.HobLength;
  }
  // The entry has no payload; its presence alone carries the message.
  if (!config.hob_list) writer.Add(PlatformEntryHobListUnlisted, {});

  // Other drivers' data protocols, under the GUIDs the simulated machine
  // installed them with.
  for (const BootSession::DataProtocol &protocol : session.data_protocols()) {
    EFI_GUID guid;
    // An interface the simulated machine knows no GUID for is left out of the file.
    if (!machine.ProtocolOf(protocol.interface, &guid)) continue;
    std::vector<uint8_t> payload;
    Put(payload, guid);
    const uint8_t *bytes = static_cast<const uint8_t *>(protocol.interface);
    payload.insert(payload.end(), bytes, bytes + protocol.size);
    writer.Add(PlatformEntryProtocol, payload);
  }
  if (sim::PcdProtocol *pcd = session.pcd()) {
    for (const auto &setting : pcd->bool_settings) {
      PLATFORM_PCD_BOOL entry{};
      entry.TokenSpace = setting.token_space;
      entry.Token = setting.number;
      entry.Value = setting.value ? 1 : 0;
      std::vector<uint8_t> payload;
      Put(payload, entry);
      writer.Add(PlatformEntryPcdBool, payload);
    }
  }
  for (const sim::SerialIoInstance *adapter : session.adapters()) {
    std::vector<uint8_t> payload;
    Put(payload, adapter->device_type);
    writer.Add(PlatformEntrySerialAdapter, payload);
  }
  if (const sim::StandardPlatform *platform = session.platform()) {
    for (uint8_t index : kDriverCmosBytes) {
      // Two bytes per entry: the CMOS index, then the value the simulated machine holds there.
      writer.Add(PlatformEntryCmos, {index, platform->cmos->Get(index)});
    }
  }
  if (config.tcg2.present && config.tcg2.fail_status) {
    std::vector<uint8_t> payload;
    // Widened to 64 bits so that the entry's size does not depend on the status type.
    Put(payload, (uint64_t)*config.tcg2.fail_status);
    writer.Add(PlatformEntryTcg2Fail, payload);
  }
  return writer.Finish();
}

}  // namespace ferncliff::qemu
