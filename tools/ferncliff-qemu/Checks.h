// What a real-firmware run is held to: the driver's events in the log Linux
// read equal the simulator's for the same machine, the whole log replays to
// the PCRs Linux read, and the driver's text on COM2, COM1, the trace window
// and the USB serial adapters equals the simulator's.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tools/ferncliff-qemu/Check.h"
#include "tools/ferncliff-qemu/Vm.h"
#include "tools/ferncliff-sim/Outcome.h"

namespace ferncliff::qemu {

// What Linux wrote to the dump port.
struct LinuxDump {
  bool complete = false;  // "dump end" seen
  sim::Bytes eventlog;
  bool eventlog_present = false;
  std::map<std::string, std::map<unsigned, sim::Bytes>> pcrs;  // bank -> index -> value
  std::string tpm_version;
  std::string error;  // why the dump could not be read
};
LinuxDump ParseDump(const std::string &text);

// The harness's report, by key.
struct HarnessReport {
  std::map<std::string, std::string> facts;  // "vm tcg2" -> "present ...", "driver-status" -> ...
  std::map<std::string, std::string> bytes;  // "trace-text" -> the bytes
  bool has(const std::string &key) const { return facts.count(key) != 0; }
};
HarnessReport ParseReport(const std::vector<std::string> &lines);

// Every check of a completed run against the simulator's boot of the same
// (adjusted) machine. `tpm2_eventlog` is the program to parse the log with
// ("" when it is missing, which fails that check).
std::vector<Check> CheckRun(const VmMachine &machine, BootSession &expected, const VmRun &run,
                            const LinuxDump &dump, const HarnessReport &report,
                            const std::string &eventlog_path, const std::string &tpm2_eventlog,
                            const std::string &work);

// The checks of a capture run: the capture application ran (its status in
// the harness's report; `extract_error` says why its folder could not be
// copied out, "" when it was), the machine file it wrote loads, boots in the
// simulator to `expected` (the simulator's boot of the machine the VM
// presented), and its events equal the driver's events in Linux's log.
// What a capture cannot see is taken from the machine the VM presented
// first (TakeWhatACaptureCannotSee); *not_seen gets those keys, and the
// checks' details name them.
std::vector<Check> CheckCapture(const VmMachine &machine, const BootOutcome &expected,
                                const LinuxDump &dump, const HarnessReport &report,
                                const std::string &folder, const std::string &extract_error,
                                std::vector<std::string> *not_seen);

// The checks of a Secure Boot run (VmOptions::secure_boot), from the log
// Linux read: the firmware measured SecureBoot on; it logged the authority
// of the run's certificate in db (run.certificate); the driver's load
// (application runs) is measured with the digest of the unsigned image
// `unsigned_driver` (a signature is not part of it); and PCR 2 is what the
// unsigned image gives: the log's PCR 2 events replayed with that digest
// for the driver's load, against what Linux read, in every bank.
std::vector<Check> CheckSecureBoot(const VmRun &run, const LinuxDump &dump,
                                   const std::string &unsigned_driver, bool native);

// PCRs 0-7 of every bank, as tpm2_pcrread prints them.
std::string PcrsYaml(const LinuxDump &dump);

}  // namespace ferncliff::qemu
