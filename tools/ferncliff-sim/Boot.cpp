#include "tools/ferncliff-sim/Boot.h"

#include <algorithm>
#include <cstring>

#include "debug/DebugConfig.h"
#include "measurement/AutoGen.h"
#include "sim/EventLog.h"
#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "sim/SiliconRecords.h"
#include "sim/SmmBase2.h"
#include "sim/SystemInfo.h"
#include "sim/DriverState.h"

namespace ferncliff {
namespace {

constexpr uint32_t kSpdmFirmwareBlob = 0x800000E1;

std::string Hex(const std::vector<uint8_t> &bytes) { return sim::HexBytes(bytes); }

}  // namespace

BootSession::BootSession(const MachineConfig &config) : config_(config) {
  sim::Tcg2Tpm::Options tcg2;
  tcg2.banks = config_.tcg2.banks;
  tcg2.fail_status = config_.tcg2.fail_status;
  tcg2_ = std::make_unique<sim::Tcg2Tpm>(tcg2);
  sim::Tcg12Tpm::Options tcg12;
  tcg12.fail_status = config_.tcg12.fail_status;
  tcg12_ = std::make_unique<sim::Tcg12Tpm>(tcg12);
}

BootSession::~BootSession() {
  machine_.reset();
  ResetDriverState();
}

void BootSession::Run(Tcg2Backend *backend, const std::function<void(sim::Machine &)> &prepare) {
  if (ran_) throw std::logic_error("a boot session runs once");
  ran_ = true;
  ResetDriverState();
  machine_ = std::make_unique<sim::Machine>();
  sim::Machine &m = *machine_;

  // Board devices.
  sim::PlatformOptions options;
  options.super_io = config_.superio_present;
  options.com1 = config_.uart_primary != UartState::kAbsent;
  options.com2 = config_.uart_secondary != UartState::kAbsent;
  options.strict_fifo = config_.strict_fifo;
  options.trace.endpoint_present = config_.trace_endpoint;
  options.trace.bus_numbers_given = config_.root_port_bus_numbers != 0;
  options.trace.given_bus_numbers = config_.root_port_bus_numbers;
  options.trace.boot_processor = config_.boot_processor;
  platform_ = &sim::AddStandardPlatform(m, options);
  if (platform_->com1 && config_.uart_primary == UartState::kStuck) {
    platform_->com1->SetMode(sim::Uart16550::Mode::kStuck);
  }
  if (platform_->com2 && config_.uart_secondary == UartState::kStuck) {
    platform_->com2->SetMode(sim::Uart16550::Mode::kStuck);
  }
  if (platform_->super_io) {
    platform_->super_io->SetActivate(2, config_.superio_active_2);
    platform_->super_io->SetActivate(3, config_.superio_active_3);
  }
  for (const auto &[index, value] : config_.cmos) platform_->cmos->Set(index, value);

  // Records of the earlier boot phase.
  sim::MemoryRecordOptions records;
  records.pointer_table_hob = config_.static_pointer_table_hob;
  records.memory_map_hob = config_.memory_map_hob;
  records.memory_map_address_zero = config_.memory_map_address_zero;
  records_ = &sim::AddMemoryRecords(m, config_.syshost, config_.memory_map, records);
  if (config_.level_hob) {
    std::vector<uint8_t> level(4);
    std::memcpy(level.data(), &*config_.level_hob, 4);
    m.Hobs().AddGuidHob(sim::kGenericVariableGuid, level);
  }
  sim::InterconnectHobData interconnect = sim::InterconnectHobData::FromSeed(0x1C0);
  for (size_t part = 0; part < 3; part++) {
    if (!config_.interconnect_hobs[part]) interconnect.Omit(part);
  }
  sim::AddInterconnectHobs(m, interconnect);
  sim::AddRasRcHobs(m, config_.ras_policy_hob, config_.ras_config_hob);
  m.Hobs().SetListed(config_.hob_list);

  // Protocols of other drivers.
  if (config_.system_info) {
    sim::SystemInfoRecord &info = sim::AddSystemInfo(m, config_.ddr_max_ch);
    data_protocols_.push_back({info.bytes.data(), info.bytes.size()});
  }
  if (config_.csr_access) {
    sim::ForeignProtocol &csr = sim::InstallCsrAccessProtocol(m);
    data_protocols_.push_back({csr.Interface(), csr.Bytes().size()});
  }
  if (config_.interconnect_installed) {
    sim::ForeignProtocol &host_data = sim::InstallForeignXslHostData(m);
    data_protocols_.push_back({host_data.Interface(), host_data.Bytes().size()});
  }
  if (config_.smm) sim::AddSmmBase2(m, config_.smm->in_smm, config_.smm->smst);
  if (config_.pcd) {
    pcd_ = &sim::AddPcdProtocol(m);
    pcd_->SetBool(sim::kUsbSerialTokenSpaceGuid, sim::kUsbSerialDebugEnableToken,
                  config_.usb_serial_enable);
  }
  for (unsigned i = 0; i < config_.usb_serial_adapters; i++) {
    adapters_.push_back(&sim::AddSerialIo(m, &sim::kUsbSerialDeviceTypeGuid));
  }
  if (config_.console) m.SetConsoleOutHandle(m.NewHandle());
  if (config_.tcg2.present) {
    if (backend) backend->Attach(*tcg2_);
    tcg2_->Install(m);
  }
  if (config_.tcg12.present) tcg12_->Install(m);

  if (prepare) prepare(m);

  // The dispatcher starts the image; later the platform signals End of DXE.
  sim::RunResult entry = m.Run([&m] { return DriverImageEntry(m.ImageHandle(), m.SystemTable()); });
  entry_status_ = entry.status;
  halted_ = entry.halted;
  halt_reason_ = entry.halt_reason;
  for (const sim::Event *call : m.Trace().Calls("CreateEventEx")) {
    if (call->detail.find("gEfiEndOfDxeEventGroupGuid") != std::string::npos &&
        !EFI_ERROR(call->status)) {
      armed_ = true;
    }
  }
  if (!halted_) {
    sim::RunResult end = m.Run([&m] { m.SignalEventGroup(sim::kEndOfDxeEventGroupGuid); });
    halted_ = end.halted;
    halt_reason_ = end.halt_reason;
  }

  uint32_t integrity = 0;
  std::memcpy(&integrity, config_.syshost.data() + 66413, 4);
  if (halted_) {
    not_armed_reason_ = "the boot stopped in the dead loop";
  } else if (EFI_ERROR(entry_status_)) {
    not_armed_reason_ = "the entry point failed (" + sim::StatusName(entry_status_) +
                        "): no SysHost record or no memory-map copy; the image is unloaded";
  } else if (armed_) {
    not_armed_reason_.clear();
  } else if (integrity == 1) {
    not_armed_reason_ = "memory encryption with integrity is enabled";
  } else if (config_.memory_map[108] == 0) {
    not_armed_reason_ = "no persistent memory";
  } else {
    not_armed_reason_ = "the End-of-DXE event could not be created";
  }
  if (!armed_ && not_armed_reason_.empty()) not_armed_reason_ = "not armed";
  if (backend && config_.tcg2.present) backend->Verify(*tcg2_);
}

std::string BootSession::UartText(uint16_t port) const {
  if (!platform_) return "";
  const sim::Uart16550 *uart = port == 0x3F8 ? platform_->com1 : platform_->com2;
  return uart ? uart->Text() : "";
}

std::string BootSession::TraceWindowText() const {
  if (!platform_ || !platform_->trace_path) return "";
  return sim::TraceWindowText(platform_->trace_path->window);
}

std::string BootSession::UsbSerialText() const {
  std::string text;
  for (const sim::SerialIoInstance *adapter : adapters_) text += adapter->received;
  return text;
}

std::vector<AssertionLine> BootSession::Assertions() const {
  std::string text = UartText(0x3F8);
  if (text.empty()) text = UartText(0x2F8);
  return sim::ParseAssertionLines(text);
}

std::vector<MeasuredDimm> BootSession::Measured() const {
  std::vector<MeasuredDimm> result;
  auto from_record = [](const std::vector<uint8_t> &data, MeasuredDimm &dimm) {
    if (data.size() < 228) return false;
    dimm.socket = data[224];
    dimm.channel = data[226];
    dimm.dimm = data[227];
    dimm.identity_a.assign(data.begin() + 60, data.begin() + 65);
    dimm.identity_b.assign(data.begin() + 78, data.begin() + 82);
    dimm.identity_c.assign(data.begin() + 82, data.begin() + 112);
    return true;
  };
  if (config_.tcg2.present) {
    for (const sim::Event2 &event : tcg2_->DecodedLog().events) {
      MeasuredDimm dimm;
      if (event.type != kSpdmFirmwareBlob || !from_record(event.data, dimm)) continue;
      dimm.protocol = "tcg2";
      for (const auto &digest : event.digests)
        dimm.digests[sim::BankName(digest.alg)] = Hex(digest.digest);
      result.push_back(dimm);
    }
  }
  if (config_.tcg12.present) {
    for (const sim::Sha1Event &event : tcg12_->DecodedLog().events) {
      MeasuredDimm dimm;
      if (event.type != kSpdmFirmwareBlob || !from_record(event.data, dimm)) continue;
      dimm.protocol = "tcg12";
      dimm.digests["sha1"] = Hex(event.digest);
      result.push_back(dimm);
    }
  }
  return result;
}

std::vector<std::string> BootSession::PortSignals() const {
  // Consecutive equal signals are shown once with their count.
  std::vector<std::pair<std::string, size_t>> runs;
  auto add = [&runs](const std::string &signal, size_t count) {
    if (!runs.empty() && runs.back().first == signal) {
      runs.back().second += count;
    } else {
      runs.push_back({signal, count});
    }
  };
  for (const sim::Event &event : machine_->Trace().Events()) {
    if (event.kind == sim::EventKind::IoRead && event.address == DELAY_PORT) {
      add("read of port 0x84 (delay)", 1);
    } else if (event.kind == sim::EventKind::IoWrite &&
               (event.address == POST_CODE_PORT || event.address == DEAD_LOOP_SIGNAL_PORT)) {
      add(sim::Hex(event.address) + " <- " + sim::Hex(event.value) + " (" +
              std::to_string(event.bits) + " bits)",
          1);
    }
  }
  std::vector<std::string> signals;
  for (const auto &[signal, count] : runs) {
    signals.push_back(count == 1 ? signal : signal + " x" + std::to_string(count));
  }
  return signals;
}

std::map<std::string, uint64_t> BootSession::AccessCounts() const {
  std::map<std::string, uint64_t> counts = {{"io-r", 0},   {"io-w", 0},  {"mmio-r", 0},
                                            {"mmio-w", 0}, {"cfg-r", 0}, {"cfg-w", 0},
                                            {"msr-r", 0},  {"call", 0}};
  for (const sim::Event &event : machine_->Trace().Events()) counts[sim::KindName(event.kind)]++;
  return counts;
}

unsigned BootSession::TpmCommands() const {
  unsigned count = 0;
  for (const sim::Event *call : machine_->Trace().Calls()) {
    if (call->name == "Tcg2.HashLogExtendEvent" || call->name == "Tcg.HashLogExtendEvent") {
      if (call->detail.find("(injected)") == std::string::npos) count++;
    }
  }
  return count;
}

double BootSession::EstimatedMicroseconds(double tpm_latency_us) const {
  double us = 0;
  for (const sim::Event &event : machine_->Trace().Events()) {
    switch (event.kind) {
      case sim::EventKind::IoRead:
      case sim::EventKind::IoWrite:
        us += 1.0;
        break;
      case sim::EventKind::MmioRead:
      case sim::EventKind::MmioWrite:
      case sim::EventKind::CfgRead:
      case sim::EventKind::CfgWrite:
      case sim::EventKind::MsrRead:
        us += 0.25;
        break;
      default:
        break;
    }
  }
  // Both UARTs shift their bytes out side by side: the slower one counts.
  double uart_us = 0;
  for (const sim::Uart16550 *uart : {platform_->com1, platform_->com2}) {
    if (!uart) continue;
    double port_us = 0;
    for (const auto &sent : uart->Transmitted()) {
      double baud = 115200.0 / std::max<uint16_t>(sent.divisor, 1);
      port_us += 10.0 * 1e6 / baud;  // start bit, 8 data bits, stop bit
    }
    uart_us = std::max(uart_us, port_us);
  }
  return us + uart_us + TpmCommands() * tpm_latency_us;
}

}  // namespace ferncliff
