// One simulated boot of the driver on a described machine: the earlier
// boot phase's records and the platform's protocols and devices laid out,
// DriverImageEntry called, End of DXE signalled, and what happened
// gathered for the reports.
#pragma once

#include <Uefi.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/AssertionLines.h"
#include "sim/Machine.h"
#include "sim/MemoryRecords.h"
#include "sim/Platform.h"
#include "sim/PlatformProtocols.h"
#include "sim/Tpm.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace ferncliff {

using AssertionLine = sim::AssertionLine;

struct MeasuredDimm {
  unsigned socket = 0, channel = 0, dimm = 0;
  std::vector<uint8_t> identity_a, identity_b, identity_c;
  std::map<std::string, std::string> digests;  // bank name -> lowercase hex
  std::string protocol;                        // "tcg2" or "tcg12"
};

// What became of a DIMM slot the End-of-DXE walk took up.
struct AttemptedDimm {
  enum class Outcome { kMeasured, kFailed, kSkipped };
  unsigned socket = 0, channel = 0, dimm = 0;
  Outcome outcome = Outcome::kMeasured;
  std::string protocol;             // measured: "tcg2" or "tcg12"
  EFI_STATUS status = EFI_SUCCESS;  // failed: what the measurement returned
};
// "measured", "failed", "skipped".
const char *OutcomeName(AttemptedDimm::Outcome outcome);

// A firmware call made to fail: the nth call of `name` (every call when nth
// is 0) returns `status` without doing anything.
struct Fault {
  std::string name;
  unsigned nth = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

// Parses "NAME[#N]=STATUS" (STATUS: "EFI_DEVICE_ERROR" or a number, an
// error status); throws std::invalid_argument saying what is wrong.
Fault ParseFault(const std::string &text);
// The names of the calls a boot of `config` makes, with the faults whose
// names it knows applied (so that a fallback's calls count too).
std::set<std::string> CallNamesOfABoot(const MachineConfig &config,
                                       const std::vector<Fault> &faults);

// Hooks a boot may take for its TCG2 model: the real-TPM backend plugs in
// here without the boot knowing about it.
class Tcg2Backend {
 public:
  virtual ~Tcg2Backend() = default;
  // Called before the boot with the model that will be installed.
  virtual void Attach(sim::Tcg2Tpm &tpm) = 0;
  // Called after the boot; throws std::runtime_error on a mismatch.
  virtual void Verify(sim::Tcg2Tpm &tpm) = 0;
  virtual std::string Name() const = 0;
};

class BootSession {
 public:
  explicit BootSession(const MachineConfig &config);
  ~BootSession();

  // Calls to fail in the boot (before Run).
  void AddFault(const Fault &fault) { faults_.push_back(fault); }
  const std::vector<Fault> &faults() const { return faults_; }

  // Runs the boot once. `prepare`, when given, sees the laid-out machine
  // just before the image starts (to inject faults, say).
  void Run(Tcg2Backend *backend = nullptr,
           const std::function<void(sim::Machine &)> &prepare = nullptr);

  const MachineConfig &config() const { return config_; }
  sim::Machine &machine() { return *machine_; }

  // What the boot laid out for the driver, for those who replay the same
  // machine elsewhere (on real firmware): the memory records, the data
  // records of other drivers' protocols (interface and size), the PCD
  // protocol with its settings and the board's devices. Valid from the
  // `prepare` hook of Run on.
  struct DataProtocol {
    const void *interface;
    size_t size;
  };
  sim::MemoryRecords *memory_records() const { return records_; }
  const std::vector<DataProtocol> &data_protocols() const { return data_protocols_; }
  sim::PcdProtocol *pcd() const { return pcd_; }
  const sim::StandardPlatform *platform() const { return platform_; }
  const std::vector<sim::SerialIoInstance *> &adapters() const { return adapters_; }
  sim::Tcg2Tpm *tcg2() { return config_.tcg2.present ? tcg2_.get() : nullptr; }
  sim::Tcg12Tpm *tcg12() { return config_.tcg12.present ? tcg12_.get() : nullptr; }

  EFI_STATUS entry_status() const { return entry_status_; }
  bool armed() const { return armed_; }
  // Why the driver did not arm, or why it did nothing at End of DXE.
  std::string not_armed_reason() const { return not_armed_reason_; }
  bool halted() const { return halted_; }
  std::string halt_reason() const { return halt_reason_; }

  std::string UartText(uint16_t port) const;
  std::string TraceWindowText() const;
  std::string UsbSerialText() const;
  std::vector<AssertionLine> Assertions() const;
  std::vector<MeasuredDimm> Measured() const;
  // Every slot the walk took up, in its order, with what became of it.
  std::vector<AttemptedDimm> Attempted() const;
  // The names of the firmware calls the boot made.
  const std::set<std::string> &CallNames() const { return call_names_; }
  // Writes to the platform signal ports, as "0xcb0 <- 0xd2" lines, with the
  // count of delay reads of port 0x84 when there were any.
  std::vector<std::string> PortSignals() const;
  // Counts by trace kind; exact even when the kept trace was truncated.
  std::map<std::string, uint64_t> AccessCounts() const;
  unsigned TpmCommands() const;

  // Estimated time the driver adds to a real boot, in microseconds, from
  // the recorded accesses: port access 1 us, memory-mapped or configuration
  // access 0.25 us, each UART byte at its programmed baud rate (the two
  // ports send side by side), each TPM command tpm_latency_us.
  double EstimatedMicroseconds(double tpm_latency_us) const;

 private:
  MachineConfig config_;
  std::unique_ptr<sim::Tcg2Tpm> tcg2_;
  std::unique_ptr<sim::Tcg12Tpm> tcg12_;
  std::unique_ptr<sim::Machine> machine_;
  sim::StandardPlatform *platform_ = nullptr;
  std::vector<sim::SerialIoInstance *> adapters_;
  sim::MemoryRecords *records_ = nullptr;
  std::vector<DataProtocol> data_protocols_;
  sim::PcdProtocol *pcd_ = nullptr;
  // Sees every recorded event, kept or not.
  void Observe(const sim::Event &event);

  std::vector<Fault> faults_;
  std::set<std::string> call_names_;
  std::vector<std::pair<std::string, size_t>> signal_runs_;
  // The TPM-related calls of the End-of-DXE walk, in order.
  struct WalkCall {
    std::string name;
    std::string detail;
    EFI_STATUS status;
  };
  std::vector<WalkCall> walk_calls_;
  bool at_end_of_dxe_ = false;
  EFI_STATUS entry_status_ = EFI_SUCCESS;
  bool armed_ = false;
  std::string not_armed_reason_;
  bool halted_ = false;
  std::string halt_reason_;
  bool ran_ = false;
};

}  // namespace ferncliff
