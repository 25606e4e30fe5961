// ferncliff-sim: boots the measurement driver on a described machine in the
// simulator and reports what it did. See docs/ferncliff-sim.md.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Report.h"
#include "tools/ferncliff-sim/Swtpm.h"

namespace {

constexpr int kExitBadInput = 2;

std::string DefaultMachine() {
  return std::string(FERNCLIFF_SOURCE_DIR) + "/examples/default.json";
}

std::string Bytes(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Boots the Ferncliff PMem measurement driver on a simulated machine."};
  std::string machine_file;
  std::string json_file, eventlog_file, eventlog_tcg12_file, trace_file;
  std::string tpm = "model";
  double tpm_latency_ms = 5.0;
  bool quiet = false;
  app.add_option("machine", machine_file, "machine file (JSON); default: examples/default.json");
  app.add_option("--json", json_file, "write the JSON report to FILE ('-': standard output)");
  app.add_option("--eventlog", eventlog_file, "write the TCG2 crypto-agile event log to FILE");
  app.add_option("--eventlog-tcg12", eventlog_tcg12_file, "write the TCG 1.2 event log to FILE");
  app.add_option("--trace", trace_file, "write every recorded access and call to FILE");
  app.add_option("--tpm", tpm,
                 "TCG2 back end: 'model' (built in) or 'swtpm' (a real TPM 2.0 emulator)")
      ->check(CLI::IsMember({"model", "swtpm"}));
  app.add_option("--tpm-latency-ms", tpm_latency_ms, "TPM command latency for the time estimate")
      ->check(CLI::NonNegativeNumber);
  std::string dump_folder;
  app.add_flag("-q,--quiet", quiet, "no report on standard output");
  app.add_option("--dump-records", dump_folder,
                 "write the machine's SysHost record and memory map to syshost.bin and "
                 "memory-map.bin in FOLDER (for \"syshost\" and \"memory_map\"), then stop");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitBadInput;
  }

  ferncliff::MachineConfig config;
  try {
    if (machine_file.empty()) {
      config = ferncliff::LoadMachineFile(DefaultMachine());
      config.name = "default";
    } else {
      config = ferncliff::LoadMachineFile(machine_file);
    }
  } catch (const ferncliff::MachineFileError &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return kExitBadInput;
  }
  if (!dump_folder.empty()) {
    try {
      ferncliff::WriteFileAtomically(dump_folder + "/syshost.bin", Bytes(config.syshost));
      ferncliff::WriteFileAtomically(dump_folder + "/memory-map.bin", Bytes(config.memory_map));
    } catch (const std::exception &error) {
      std::cerr << "ferncliff-sim: --dump-records: " << error.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (!eventlog_file.empty() && !config.tcg2.present) {
    std::cerr << "ferncliff-sim: --eventlog: the machine has no TCG2 protocol, so no TCG2 log\n";
    return kExitBadInput;
  }
  if (!eventlog_tcg12_file.empty() && !config.tcg12.present) {
    std::cerr << "ferncliff-sim: --eventlog-tcg12: the machine has no TCG 1.2 protocol\n";
    return kExitBadInput;
  }

  try {
    std::unique_ptr<ferncliff::Tcg2Backend> backend;
    if (tpm == "swtpm") backend = ferncliff::MakeSwtpmBackend();
    ferncliff::BootSession session(config);
    session.Run(backend.get());
    double latency_us = tpm_latency_ms * 1000.0;

    // Everything is produced first, then written, so a failure leaves no
    // partial set of outputs behind.
    std::vector<std::pair<std::string, std::string>> outputs;
    if (!json_file.empty()) {
      outputs.push_back({json_file, ferncliff::JsonReport(session, latency_us).dump(2) + "\n"});
    }
    if (!eventlog_file.empty()) outputs.push_back({eventlog_file, Bytes(session.tcg2()->Log())});
    if (!eventlog_tcg12_file.empty()) {
      outputs.push_back({eventlog_tcg12_file, Bytes(session.tcg12()->Log())});
    }
    if (!trace_file.empty()) {
      std::ostringstream trace;
      ferncliff::WriteTrace(session, trace);
      outputs.push_back({trace_file, trace.str()});
    }
    if (!quiet && json_file != "-") {
      ferncliff::WriteHumanReport(session, std::cout, latency_us);
      if (backend && session.tcg2()) {
        std::cout << "TCG2 back end: " << backend->Name() << " (PCR 2 read back and checked)\n";
      } else if (backend) {
        std::cout << "TCG2 back end: not used (the machine has no TCG2 protocol)\n";
      }
    }
    for (const auto &[path, bytes] : outputs) ferncliff::WriteFileAtomically(path, bytes);
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
