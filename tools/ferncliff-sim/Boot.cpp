/*
 * Lays out a simulated machine from a MachineConfig, runs the driver's entry point on it, signals
 * End of DXE and turns the result into report data. Run does the work in that order, while
 * Observe, hooked to the machine's trace beforehand, sorts the events into the call names, the
 * walk's calls, the port signals and the armed flag. The report methods then read those members,
 * the TPM logs or the device models. A session serves a single boot: faults go in before Run, and
 * AccessCounts and EstimatedMicroseconds need a machine that Run has built. ParseFault and
 * CallNamesOfABoot prepare faults, the latter by running whole trial boots.
 */
#include "tools/ferncliff-sim/Boot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "debug/DebugConfig.h"
#include "measurement/AutoGen.h"
#include "eventlog/EventLog.h"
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

// The event type Measured() picks out of both TPM logs; events of other types are passed over.
constexpr uint32_t kSpdmFirmwareBlob = 0x800000E1;

std::string Hex(const std::vector<uint8_t> &bytes) { return eventlog::HexBytes(bytes); }

// Names are compared whole, so lookups of the TPM protocols do not count as measuring calls in
// Observe or Attempted.
bool IsTpmCall(const std::string &name) {
  return name == "Tcg2.HashLogExtendEvent" || name == "Tcg.HashLogExtendEvent";
}

// Tests for a marker in the event's detail text. Attempted() uses it so that a marked call is not
// counted as a measurement, even when its status is not an error.
bool Injected(const std::string &detail) { return detail.find("(injected)") != std::string::npos; }

}  // namespace

namespace {

struct NamedStatus {
  const char *name;
  EFI_STATUS status;
};

// Serves both the lookup in ParseFault and the list of names in its error message, so a status
// added here is accepted and advertised at once.
constexpr NamedStatus kStatuses[] = {
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_NO_RESPONSE", EFI_NO_RESPONSE},
    {"EFI_TIMEOUT", EFI_TIMEOUT},
    {"EFI_NOT_STARTED", EFI_NOT_STARTED},
    {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"EFI_ABORTED", EFI_ABORTED},
    {"EFI_PROTOCOL_ERROR", EFI_PROTOCOL_ERROR},
    {"EFI_INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
    {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
    {"EFI_CRC_ERROR", EFI_CRC_ERROR},
    {"EFI_COMPROMISED_DATA", EFI_COMPROMISED_DATA},
};

}  // namespace

// Splits at the first '=' and then at the first '#' of the left part.
// "AllocatePool#2=EFI_NOT_FOUND" gives name "AllocatePool", nth 2 and status EFI_NOT_FOUND.
// Without "#N", nth keeps its default 0, which Run turns into a fault on every call.
Fault ParseFault(const std::string &text) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw std::invalid_argument("\"" + text + "\": expected NAME[#N]=STATUS");
  }
  Fault fault;
  fault.name = text.substr(0, equals);
  size_t hash = fault.name.find('#');
  if (hash != std::string::npos) {
    std::string nth = fault.name.substr(hash + 1);
    fault.name.resize(hash);
    // The order matters: std::stoul runs only on one to nine digits, so it can neither throw nor
    // give a value too big for unsigned. "#0" is refused because 0 already stands for every call.
    if (nth.empty() || nth.size() > 9 ||
        !std::all_of(nth.begin(), nth.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(nth) == 0) {
      throw std::invalid_argument("\"" + text + "\": #N must be a call number from 1 on");
    }
    fault.nth = (unsigned)std::stoul(nth);
  }
  std::string status = text.substr(equals + 1);
  bool found = false;
  for (const NamedStatus &named : kStatuses) {
    if (status == named.name) {
      fault.status = named.status;
      found = true;
    }
  }
  if (!found) {
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal. errno is cleared first because
    // strtoull sets it on overflow but does not reset it on success. A leading '-' is refused
    // since strtoull would wrap it to a large positive value, and a leftover character, as in
    // "12x", leaves end short of the terminator.
    unsigned long long value = std::strtoull(status.c_str(), &end, 0);
    if (status.empty() || status[0] == '-' || *end != '\0' || errno == ERANGE) {
      std::string names;
      for (const NamedStatus &named : kStatuses) names += std::string(" ") + named.name;
      throw std::invalid_argument("\"" + text + "\": unknown status \"" + status +
                                  "\" (a number or one of" + names + ")");
    }
    fault.status = (EFI_STATUS)value;
  }
  // Catches numbers given without the top bit: "7" parses well but is a warning code, so a call
  // made to fail with it would not look failed to EFI_ERROR.
  if (!EFI_ERROR(fault.status)) {
    throw std::invalid_argument("\"" + text + "\": " + sim::StatusName(fault.status) +
                                " is not an error status");
  }
  return fault;
}

// Finds the names by booting repeatedly until the set stops growing. With fault A on a call of the
// plain boot and fault B on a call made only once A fails, round 0 applies nothing and learns A,
// round 1 applies A and learns B, and round 2 applies both. Each useful round unlocks at least one
// more fault, so faults.size() + 1 rounds are enough.
std::set<std::string> CallNamesOfABoot(const MachineConfig &config,
                                       const std::vector<Fault> &faults) {
  std::set<std::string> known;
  // Each round applies the faults whose calls are known so far; a fallback
  // path they open adds its calls, until nothing new appears.
  for (size_t round = 0; round <= faults.size(); round++) {
    // A new session per round, because a session refuses a second Run.
    BootSession session(config);
    for (const Fault &fault : faults) {
      if (known.count(fault.name)) session.AddFault(fault);
    }
    session.Run();
    size_t before = known.size();
    known.insert(session.CallNames().begin(), session.CallNames().end());
    // Names are only ever added, so an equal size means an equal set, and the next round would
    // apply the same faults again. Round 0 may not end the loop, as it ran without faults.
    if (known.size() == before && round > 0) break;
  }
  return known;
}

const char *OutcomeName(AttemptedDimm::Outcome outcome) {
  switch (outcome) {
    case AttemptedDimm::Outcome::kMeasured:
      return "measured";
    case AttemptedDimm::Outcome::kFailed:
      return "failed";
    case AttemptedDimm::Outcome::kSkipped:
      return "skipped";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that the
  // compiler can warn about a new one.
  return "?";
}

// Both TPM models are built here even when the machine has none. The present flags decide later
// whether Run installs them and whether tcg2() and tcg12() hand them out.
BootSession::BootSession(const MachineConfig &config) : config_(config) {
  sim::Tcg2Tpm::Options tcg2;
  tcg2.banks = config_.tcg2.banks;
  tcg2.fail_status = config_.tcg2.fail_status;
  tcg2_ = std::make_unique<sim::Tcg2Tpm>(tcg2);
  sim::Tcg12Tpm::Options tcg12;
  tcg12.fail_status = config_.tcg12.fail_status;
  tcg12_ = std::make_unique<sim::Tcg12Tpm>(tcg12);
}

// The driver's state is not a member of the session, so it is cleared here as well as at the start
// of Run; otherwise it would outlast the machine it was built on.
BootSession::~BootSession() {
  machine_.reset();
  ResetDriverState();
}

// Sets up, boots and concludes in one pass. The ran_ flag is raised before any work, so a run that
// throws halfway cannot be repeated on the half-built session either.
void BootSession::Run(Tcg2Backend *backend, const std::function<void(sim::Machine &)> &prepare) {
  if (ran_) throw std::logic_error("a boot session runs once");
  ran_ = true;
  ResetDriverState();
  machine_ = std::make_unique<sim::Machine>();
  sim::Machine &m = *machine_;
  // Hooked before anything is laid out, so that later events reach Observe. The lambda holds this;
  // the session's unique_ptr members and its declared destructor make it neither copyable nor
  // movable, which keeps that pointer good.
  m.Trace().observer = [this](const sim::Event &event) { Observe(event); };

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
  // A stuck port counts as present in the options above and is switched to the stuck mode
  // afterwards. The pointer is tested because a port may have no model.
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
  records.syshost_address_zero = config_.syshost_address_zero;
  records_ = &sim::AddMemoryRecords(m, config_.syshost, config_.memory_map, records);
  // No configured level means no HOB at all, which differs from a HOB holding 0. The value is
  // copied in the host's byte order.
  if (config_.level_hob) {
    std::vector<uint8_t> level(4);
    std::memcpy(level.data(), &*config_.level_hob, 4);
    m.Hobs().AddGuidHob(sim::kGenericVariableGuid, level);
  }
  // A fixed seed gives the same filler data in each run. Configured data replaces a part first and
  // omission comes after it, so a part switched off stays out even if data was given for it.
  sim::InterconnectHobData interconnect = sim::InterconnectHobData::FromSeed(0x1C0);
  for (size_t part = 0; part < 3; part++) {
    if (!config_.interconnect_data[part].empty())
      interconnect.parts[part] = config_.interconnect_data[part];
    if (!config_.interconnect_hobs[part]) interconnect.Omit(part);
  }
  sim::AddInterconnectHobs(m, interconnect);
  sim::AddRasRcHobs(m, config_.ras_policy_hob, config_.ras_config_hob);
  m.Hobs().SetListed(config_.hob_list);

  // Protocols of other drivers.
  if (config_.system_info) {
    sim::SystemInfoRecord &info = sim::AddSystemInfo(m, config_.ddr_max_ch);
    // Keeps a bare pointer and size, not a copy: the bytes must not be resized or freed while
    // data_protocols_ is in use.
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
  // The backend is attached before the model is installed, so it is in place for the first
  // command. Without a TCG2 TPM in the config the backend is ignored, both here and at the Verify
  // call at the end.
  if (config_.tcg2.present) {
    if (backend) backend->Attach(*tcg2_);
    tcg2_->Install(m);
  }
  if (config_.tcg12.present) tcg12_->Install(m);

  for (const Fault &fault : faults_) {
    if (fault.nth == 0) {
      m.Faults().FailAlways(fault.name, fault.status);
    } else {
      m.Faults().FailNth(fault.name, fault.nth, fault.status);
    }
  }
  // Runs last, so the hook finds the record, protocol and device pointers set and the faults
  // already registered.
  if (prepare) prepare(m);

  // The dispatcher starts the image; later the platform signals End of DXE.
  sim::RunResult entry = m.Run([&m] { return DriverImageEntry(m.ImageHandle(), m.SystemTable()); });
  entry_status_ = entry.status;
  halted_ = entry.halted;
  halt_reason_ = entry.halt_reason;
  // A failed entry point does not prevent the End-of-DXE signal; only a halt does. The flag around
  // the second run makes Observe collect walk calls from this phase alone, keeping the entry
  // point's own lookups and allocations out of Attempted().
  if (!halted_) {
    at_end_of_dxe_ = true;
    sim::RunResult end = m.Run([&m] { m.SignalEventGroup(sim::kEndOfDxeEventGroupGuid); });
    at_end_of_dxe_ = false;
    halted_ = end.halted;
    halt_reason_ = end.halt_reason;
  }

  uint32_t integrity = 0;
  // memcpy because the offset is odd and a direct 32-bit read would be misaligned. The record must
  // hold at least 66417 bytes (66413 + 4).
  std::memcpy(&integrity, config_.syshost.data() + 66413, 4);
  // The first matching case wins. A halt is reported even if the driver had armed before it, and
  // the last case is reached by elimination: nothing seen in the records explains why no event was
  // created.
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
  // Any port number other than 0x3F8 selects the second UART. The text is empty before Run and for
  // a port without a model.
  const sim::Uart16550 *uart = port == 0x3F8 ? platform_->com1 : platform_->com2;
  return uart ? uart->Text() : "";
}

std::string BootSession::TraceWindowText() const {
  if (!platform_ || !platform_->trace_path) return "";
  return sim::TraceWindowText(platform_->trace_path->window);
}

std::string BootSession::UsbSerialText() const {
  std::string text;
  // Joined adapter by adapter in the order they were added, so the result does not show how output
  // to several adapters was interleaved in time.
  for (const sim::SerialIoInstance *adapter : adapters_) text += adapter->received;
  return text;
}

std::vector<AssertionLine> BootSession::Assertions() const {
  std::string text = UartText(0x3F8);
  // The second port is a fallback, not an addition: with the same text on both ports, reading both
  // would list each assertion twice.
  if (text.empty()) text = UartText(0x2F8);
  return sim::ParseAssertionLines(text);
}

// Rebuilds the DIMMs from the decoded event logs, not from the recorded calls. TCG2 entries come
// first and TCG 1.2 entries after them, whatever their order in time.
std::vector<MeasuredDimm> BootSession::Measured() const {
  std::vector<MeasuredDimm> result;
  auto from_record = [](const std::vector<uint8_t> &data, MeasuredDimm &dimm) {
    // The highest byte read below is 227, so 228 bytes are the least that will do. A shorter event
    // is passed over by the callers.
    if (data.size() < 228) return false;
    dimm.socket = data[224];
    dimm.channel = data[226];
    dimm.dimm = data[227];
    // End offsets are exclusive: these are 5 bytes (60 to 64), 4 bytes (78 to 81) and 30 bytes (82
    // to 111).
    dimm.identity_a.assign(data.begin() + 60, data.begin() + 65);
    dimm.identity_b.assign(data.begin() + 78, data.begin() + 82);
    dimm.identity_c.assign(data.begin() + 82, data.begin() + 112);
    return true;
  };
  if (config_.tcg2.present) {
    for (const eventlog::Event2 &event : tcg2_->DecodedLog().events) {
      MeasuredDimm dimm;
      if (event.type != kSpdmFirmwareBlob || !from_record(event.data, dimm)) continue;
      dimm.protocol = "tcg2";
      for (const auto &digest : event.digests)
        dimm.digests[eventlog::BankName(digest.alg)] = Hex(digest.digest);
      result.push_back(dimm);
    }
  }
  if (config_.tcg12.present) {
    for (const eventlog::Sha1Event &event : tcg12_->DecodedLog().events) {
      MeasuredDimm dimm;
      if (event.type != kSpdmFirmwareBlob || !from_record(event.data, dimm)) continue;
      dimm.protocol = "tcg12";
      dimm.digests["sha1"] = Hex(event.digest);
      result.push_back(dimm);
    }
  }
  return result;
}

void BootSession::Observe(const sim::Event &event) {
  if (event.kind == sim::EventKind::Call) {
    call_names_.insert(event.name);
    if (event.name == "CreateEventEx" &&
        event.detail.find("gEfiEndOfDxeEventGroupGuid") != std::string::npos &&
        !EFI_ERROR(event.status)) {
      // Arming is inferred from the outside: the driver counts as armed once it has created an
      // event on the End-of-DXE group. A creation that returned an error, injected or not, leaves
      // the flag unset.
      armed_ = true;
    }
    if (at_end_of_dxe_ &&
        (IsTpmCall(event.name) || event.name == "LocateProtocol" || event.name == "AllocatePool")) {
      walk_calls_.push_back({event.name, event.detail, event.status});
    }
    return;
  }
  // Consecutive equal signals are shown once with their count.
  std::string signal;
  if (event.kind == sim::EventKind::IoRead && event.address == DELAY_PORT) {
    signal = "read of port 0x84 (delay)";
  } else if (event.kind == sim::EventKind::IoWrite &&
             (event.address == POST_CODE_PORT || event.address == DEAD_LOOP_SIGNAL_PORT)) {
    signal = sim::Hex(event.address) + " <- " + sim::Hex(event.value) + " (" +
             std::to_string(event.bits) + " bits)";
  } else {
    // Ignored accesses do not end a run: two delay reads with an unrelated port access between
    // them still count as consecutive.
    return;
  }
  // The value and width are part of the text, so a write that differs in either starts a new
  // entry. Three equal delay reads give one entry with count 3, which PortSignals prints with "
  // x3".
  if (!signal_runs_.empty() && signal_runs_.back().first == signal) {
    signal_runs_.back().second++;
  } else {
    signal_runs_.push_back({signal, 1});
  }
}

std::vector<std::string> BootSession::PortSignals() const {
  std::vector<std::string> signals;
  for (const auto &[signal, count] : signal_runs_) {
    signals.push_back(count == 1 ? signal : signal + " x" + std::to_string(count));
  }
  return signals;
}

// Pairs the n-th measurement attempt of the walk with the n-th slot that was not skipped. This
// holds only while PmemSlots lists slots in the order the driver walks them and each measurement
// begins with a TCG2 lookup; a change to either in the driver must be matched here.
std::vector<AttemptedDimm> BootSession::Attempted() const {
  // The walk's calls, cut where each measurement starts: with its lookup
  // of the TCG2 protocol.
  std::vector<std::vector<const WalkCall *>> attempts;
  for (const WalkCall &call : walk_calls_) {
    if (call.name == "LocateProtocol" && call.detail.rfind("gEfiTcg2ProtocolGuid", 0) == 0) {
      attempts.emplace_back();
    }
    // Calls before the first TCG2 lookup belong to no measurement and are dropped. The pointers
    // refer into walk_calls_, which stays unchanged during this method.
    if (!attempts.empty()) attempts.back().push_back(&call);
  }
  unsigned channels = 0;
  // Without the system info protocol the channel count stays 0; with it, values above 8 are cut to
  // 8.
  if (config_.system_info) channels = std::min<unsigned>(config_.ddr_max_ch, 8);
  std::vector<AttemptedDimm> result;
  size_t next = 0;
  bool channel_failed = false;
  for (const sim::DimmSlot &slot : sim::PmemSlots(config_.memory_map, channels)) {
    AttemptedDimm dimm;
    dimm.socket = slot.socket;
    dimm.channel = slot.channel;
    dimm.dimm = slot.dimm;
    // A failed measurement ends its channel: the other DIMM is skipped.
    bool same_channel = !result.empty() && result.back().socket == slot.socket &&
                        result.back().channel == slot.channel;
    // A skipped slot uses up no attempt. If DIMM 0 of channel 0 fails, DIMM 1 is marked skipped,
    // and DIMM 0 of channel 1 takes the next attempt; there same_channel is false, so the old
    // failure no longer counts.
    if (same_channel && channel_failed) {
      dimm.outcome = AttemptedDimm::Outcome::kSkipped;
      result.push_back(dimm);
      continue;
    }
    // The walk ended early, for example in a halt: slots it never took up are left out of the
    // result.
    if (next == attempts.size()) break;
    // Measured when a protocol took the event; otherwise what the TCG 1.2
    // attempt ended with, which is what the measurement returns.
    EFI_STATUS status = EFI_NOT_FOUND;
    bool measured = false;
    bool in_tcg12 = false;
    // The last matching call decides the status. A successful TCG 1.2 lookup followed by a failed
    // AllocatePool ends as EFI_OUT_OF_RESOURCES. The in_tcg12 flag keeps an allocation failure of
    // the TCG2 part from being reported as the result.
    for (const WalkCall *call : attempts[next]) {
      if (IsTpmCall(call->name) && !EFI_ERROR(call->status) && !Injected(call->detail)) {
        measured = true;
        dimm.protocol = call->name == "Tcg2.HashLogExtendEvent" ? "tcg2" : "tcg12";
      }
      if (call->name == "LocateProtocol" && call->detail.rfind("gEfiTcgProtocolGuid", 0) == 0) {
        in_tcg12 = true;
        status = call->status;
      } else if (in_tcg12 && call->name == "AllocatePool" && EFI_ERROR(call->status)) {
        status = EFI_OUT_OF_RESOURCES;
      } else if (in_tcg12 && call->name == "Tcg.HashLogExtendEvent") {
        status = call->status;
      }
    }
    next++;
    channel_failed = !measured;
    dimm.outcome = measured ? AttemptedDimm::Outcome::kMeasured : AttemptedDimm::Outcome::kFailed;
    if (!measured) dimm.status = status;
    result.push_back(dimm);
  }
  return result;
}

std::map<std::string, uint64_t> BootSession::AccessCounts() const {
  const sim::Recorder &trace = machine_->Trace();
  std::map<std::string, uint64_t> counts;
  for (sim::EventKind kind :
       {sim::EventKind::IoRead, sim::EventKind::IoWrite, sim::EventKind::MmioRead,
        sim::EventKind::MmioWrite, sim::EventKind::CfgRead, sim::EventKind::CfgWrite,
        sim::EventKind::MsrRead, sim::EventKind::Breakpoint, sim::EventKind::Call}) {
    // Adding instead of assigning merges kinds that share a name. Kinds that never occurred are
    // still listed, with 0.
    counts[sim::KindName(kind)] += trace.Count(kind);
  }
  return counts;
}

unsigned BootSession::TpmCommands() const {
  size_t count = 0;
  if (config_.tcg2.present) count += tcg2_->Calls().size();
  if (config_.tcg12.present) count += tcg12_->Calls().size();
  return (unsigned)count;
}

// Adds up access costs, serial time and TPM time. For example, 100 port accesses and 40
// memory-mapped ones make 100 + 10 = 110 us before the other two. Breakpoints and firmware calls
// cost nothing here.
double BootSession::EstimatedMicroseconds(double tpm_latency_us) const {
  using sim::EventKind;
  const sim::Recorder &trace = machine_->Trace();
  double us = 1.0 * (double)(trace.Count(EventKind::IoRead) + trace.Count(EventKind::IoWrite)) +
              0.25 * (double)(trace.Count(EventKind::MmioRead) + trace.Count(EventKind::MmioWrite) +
                              trace.Count(EventKind::CfgRead) + trace.Count(EventKind::CfgWrite) +
                              trace.Count(EventKind::MsrRead));
  // Both UARTs shift their bytes out side by side: the slower one counts.
  double uart_us = 0;
  for (const sim::Uart16550 *uart : {platform_->com1, platform_->com2}) {
    if (!uart) continue;
    double port_us = 0;
    for (const auto &sent : uart->Transmitted()) {
      // Each byte is charged at the divisor in force when it was sent: divisor 1 means 115200 baud
      // and about 86.8 us, divisor 12 means 9600 baud and about 1042 us. A divisor of 0 is taken
      // as 1 to avoid dividing by zero.
      double baud = 115200.0 / std::max<uint16_t>(sent.divisor, 1);
      port_us += 10.0 * 1e6 / baud;  // start bit, 8 data bits, stop bit
    }
    uart_us = std::max(uart_us, port_us);
  }
  return us + uart_us + TpmCommands() * tpm_latency_us;
}

}  // namespace ferncliff
