// ferncliff-sim: boots the measurement driver on a described machine in the
// simulator and reports what it did. See docs/ferncliff-sim.md.
#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>
#include <set>
#include <sstream>

#include "eventlog/PcrValues.h"
#include "sim/MemoryRecords.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/outputs/Outputs.h"
#include "tools/ferncliff-sim/Report.h"
#include "tools/ferncliff-sim/Swtpm.h"

namespace {

// Exit 0 is a run with nothing to object to. Exit 1 is a failed run, an output that could not be
// written or a --fail-on hit. Exit 2 is an argument or machine file refused before the boot.
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
// Far above any real TPM, low enough that the estimate stays readable.
constexpr double kMaxTpmLatencyMs = 60000;

// The folder is fixed at compile time, so a run without a machine argument needs that source tree
// to be readable.
std::string DefaultMachine() {
  return std::string(FERNCLIFF_SOURCE_DIR) + "/examples/default.json";
}

// Copies by range rather than as a C string, so zero bytes inside a log or record are kept.
std::string Bytes(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Joined(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The outcomes of --fail-on the boot shows, each with why.
std::vector<std::string> FailOnHits(ferncliff::BootSession &session,
                                    const std::set<std::string> &fail_on) {
  // Hits come out in the order of the checks below, not in the order given on the command line.
  // Each condition is evaluated whether asked for or not; the lambda drops those not in fail_on.
  // The session must have run already.
  std::vector<std::string> hits;
  auto check = [&](const char *outcome, bool hit, const std::string &why) {
    if (fail_on.count(outcome) && hit) hits.push_back(std::string(outcome) + ": " + why);
  };
  check("asserted", !session.Assertions().empty(), "the driver asserted");
  check("not-armed", !session.armed(), "the driver did not arm");
  check("halted", session.halted(), "the boot ended in the dead loop");
  check("misuse", !session.machine().FirmwareErrors().empty(),
        "the driver misused a firmware service");
  // What a sound driver keeps: its memory-map copy and the interconnect
  // host-data pages.
  size_t kept_pool = 0, other_pool = 0;
  // Only the first live block of exactly kMemoryMapSize counts as the kept copy. Two such blocks
  // give kept_pool 1 and other_pool 1, which is a leak, as is one block of another size.
  for (const auto &[address, block] : session.machine().LivePool()) {
    (block.size == sim::kMemoryMapSize && kept_pool == 0 ? kept_pool : other_pool)++;
  }
  // One live page allocation is tolerated for the host-data pages; a second one is a hit.
  check("leak", other_pool > 0 || session.machine().LivePages().size() > 1,
        "the driver holds memory it should have given back");
  return hits;
}

}  // namespace

// The order here matters: parse, refuse options that contradict each other, load the machine,
// serve the options that stop early, check faults and output paths, and only then boot, write and
// report. Whatever can be refused from the arguments alone is refused before the boot.
int main(int argc, char **argv) {
  CLI::App app{"Boots the Ferncliff PMem measurement driver on a simulated machine."};
  std::string machine_file;
  std::string json_file, eventlog_file, eventlog_tcg12_file, trace_file, pcrs_file;
  std::string tpm = "model";
  double tpm_latency_ms = 5.0;
  bool quiet = false, print_machine = false;
  std::vector<std::string> fail_texts, fail_on_list;
  app.set_version_flag("--version", std::string("ferncliff-sim ") + FERNCLIFF_VERSION);
  app.add_option("machine", machine_file,
                 "machine file (JSON; '-': standard input); default: examples/default.json");
  app.add_option("--json", json_file, "write the JSON report to FILE ('-': standard output)");
  app.add_option("--eventlog", eventlog_file, "write the TCG2 crypto-agile event log to FILE");
  app.add_option("--eventlog-tcg12", eventlog_tcg12_file, "write the TCG 1.2 event log to FILE");
  app.add_option("--trace", trace_file, "write every recorded access and call to FILE");
  app.add_option("--pcrs", pcrs_file,
                 "write the TCG2 TPM's PCRs to FILE in the form tpm2_pcrread prints");
  app.add_option("--tpm", tpm,
                 "TCG2 back end: 'model' (built in) or 'swtpm' (a real TPM 2.0 emulator)")
      ->check(CLI::IsMember({"model", "swtpm"}));
  app.add_option("--tpm-latency-ms", tpm_latency_ms,
                 "TPM command latency for the time estimate (0 to 60000)")
      ->check([](const std::string &text) -> std::string {
        // std::stod stops at the first character it cannot use and also accepts "nan" and "inf",
        // so its success alone proves little. For "5ms" it uses 1 of 3 characters and the text is
        // refused; "inf" passes that test and is caught by isfinite.
        double value = 0;
        try {
          size_t used = 0;
          value = std::stod(text, &used);
          if (used != text.size()) return "not a number: " + text;
        } catch (const std::exception &) {
          return "not a number: " + text;
        }
        if (!std::isfinite(value) || value < 0 || value > kMaxTpmLatencyMs) {
          return "must be a number from 0 to 60000, not " + text;
        }
        // An empty string tells CLI11 that the value is valid; other text is the error shown.
        return "";
      });
  app.add_option("--fail", fail_texts,
                 "make a firmware call fail: NAME[#N]=STATUS, e.g. AllocatePool#2="
                 "EFI_OUT_OF_RESOURCES (the Nth call; every call without #N); repeatable");
  // Outcomes can be separated by commas or the option repeated: "asserted,leak" is split first,
  // then each name is checked against the list.
  app.add_option("--fail-on", fail_on_list,
                 "exit 1 when the boot shows any of: asserted, not-armed, halted, misuse, leak")
      ->delimiter(',')
      ->check(CLI::IsMember({"asserted", "not-armed", "halted", "misuse", "leak"}));
  app.add_flag("-q,--quiet", quiet, "no report on standard output");
  app.add_flag("--print-machine", print_machine,
               "write the machine file with every default filled in to standard output, then stop");
  std::string dump_folder;
  app.add_option("--dump-records", dump_folder,
                 "write the machine's SysHost record and memory map to syshost.bin and "
                 "memory-map.bin in FOLDER (for \"syshost\" and \"memory_map\"), then stop");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // CLI11 also throws for --help and --version; exit prints their text and returns 0. Its
    // various error codes are folded into the one for bad input.
    int code = app.exit(error);
    return code == 0 ? 0 : kExitBadInput;
  }

  // The back end counts only when it differs from the default, so "--tpm model --print-machine" is
  // accepted.
  bool boot_outputs = !json_file.empty() || !eventlog_file.empty() ||
                      !eventlog_tcg12_file.empty() || !pcrs_file.empty() || !trace_file.empty() ||
                      !fail_texts.empty() || !fail_on_list.empty() || tpm != "model";
  if ((!dump_folder.empty() || print_machine) && boot_outputs) {
    std::cerr << "ferncliff-sim: " << (print_machine ? "--print-machine" : "--dump-records")
              << " stops before the boot: it cannot be combined with --json, --eventlog, "
                 "--eventlog-tcg12, --pcrs, --trace, --tpm, --fail or --fail-on\n";
    return kExitBadInput;
  }
  if (!dump_folder.empty() && print_machine) {
    std::cerr << "ferncliff-sim: --dump-records and --print-machine: give one of them\n";
    return kExitBadInput;
  }

  ferncliff::MachineConfig config;
  std::vector<ferncliff::Fault> faults;
  try {
    if (machine_file.empty()) {
      config = ferncliff::LoadMachineFile(DefaultMachine());
      // Replaces whatever name loading gave, so the built-in choice goes by "default".
      config.name = "default";
    } else {
      config = ferncliff::LoadMachineFile(machine_file);
    }
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return kExitBadInput;
  }
  try {
    for (const std::string &text : fail_texts) faults.push_back(ferncliff::ParseFault(text));
  } catch (const std::invalid_argument &error) {
    std::cerr << "ferncliff-sim: --fail " << error.what() << "\n";
    return kExitBadInput;
  }
  if (print_machine) {
    std::cout << ferncliff::MachineJson(config).dump(2) << "\n";
    return std::cout ? 0 : kExitFailed;
  }
  // An empty string alone cannot tell an option left out from one given as "", so the count
  // decides. Without this, --dump-records "" would go on to boot the machine instead of stopping.
  if (app.count("--dump-records") && dump_folder.empty()) {
    std::cerr << "ferncliff-sim: --dump-records: the folder name is empty\n";
    return kExitBadInput;
  }
  if (!dump_folder.empty()) {
    try {
      ferncliff::OutputSet outputs;
      outputs.Add("--dump-records", dump_folder + "/syshost.bin");
      outputs.Add("--dump-records", dump_folder + "/memory-map.bin");
      // Contents are matched to files by position, so this order must follow the two Add calls.
      outputs.WriteAll({Bytes(config.syshost), Bytes(config.memory_map)});
    } catch (const std::exception &error) {
      std::cerr << "ferncliff-sim: " << error.what() << "\n";
      return kExitFailed;
    }
    return 0;
  }
  // This check and the two after it guard the uses of session.tcg2() and session.tcg12() after the
  // boot, which are dereferenced without another test. --json and --trace need no protocol and
  // have no such check.
  if (!eventlog_file.empty() && !config.tcg2.present) {
    std::cerr << "ferncliff-sim: --eventlog: the machine has no TCG2 protocol, so no TCG2 log\n";
    return kExitBadInput;
  }
  if (!pcrs_file.empty() && !config.tcg2.present) {
    std::cerr << "ferncliff-sim: --pcrs: the machine has no TCG2 protocol, so no TPM 2.0 PCRs\n";
    return kExitBadInput;
  }
  if (!eventlog_tcg12_file.empty() && !config.tcg12.present) {
    std::cerr << "ferncliff-sim: --eventlog-tcg12: the machine has no TCG 1.2 protocol\n";
    return kExitBadInput;
  }
  if (!faults.empty()) {
    std::set<std::string> known = ferncliff::CallNamesOfABoot(config, faults);
    for (const ferncliff::Fault &fault : faults) {
      // Only the name is looked up, not the call number, so a misspelt call is refused with the
      // list of valid ones while a number beyond the last call is not noticed here.
      if (!known.count(fault.name)) {
        std::cerr << "ferncliff-sim: --fail " << fault.name
                  << ": a boot of this machine makes no such call; it calls " << Joined(known)
                  << "\n";
        return kExitBadInput;
      }
    }
  }

  // Every output is checked before the boot, so a bad path costs no boot
  // and leaves nothing behind.
  // An output given with an empty name is refused, not taken for none.
  ferncliff::OutputSet outputs;
  try {
    // The order of these calls is the order in which the contents are pushed after the boot; a new
    // output must be added at the same place in both lists.
    if (app.count("--json")) outputs.Add("--json", json_file);
    if (app.count("--eventlog")) outputs.Add("--eventlog", eventlog_file);
    if (app.count("--eventlog-tcg12")) outputs.Add("--eventlog-tcg12", eventlog_tcg12_file);
    if (app.count("--pcrs")) outputs.Add("--pcrs", pcrs_file);
    if (app.count("--trace")) outputs.Add("--trace", trace_file);
  } catch (const ferncliff::OutputArgumentError &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return kExitBadInput;
  } catch (const ferncliff::OutputError &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return kExitFailed;
  }

  std::set<std::string> fail_on(fail_on_list.begin(), fail_on_list.end());
  // Declared outside the try block so that it outlives the session, which calls into it during the
  // boot. It stays null for the built-in model.
  std::unique_ptr<ferncliff::Tcg2Backend> backend;
  std::string failure;
  std::vector<std::string> hits;
  try {
    if (tpm == "swtpm") backend = ferncliff::MakeSwtpmBackend();
    ferncliff::BootSession session(config);
    // Faults have to be in place before Run, which makes the calls they apply to.
    for (const ferncliff::Fault &fault : faults) session.AddFault(fault);
    session.Run(backend.get());
    // Milliseconds to microseconds: the default 5.0 becomes 5000.
    double latency_us = tpm_latency_ms * 1000.0;

    // Everything is produced first, then written as one set.
    std::vector<std::string> bytes;
    if (!json_file.empty()) {
      bytes.push_back(ferncliff::JsonReport(session, latency_us).dump(2) + "\n");
    }
    if (!eventlog_file.empty()) bytes.push_back(Bytes(session.tcg2()->Log()));
    if (!eventlog_tcg12_file.empty()) bytes.push_back(Bytes(session.tcg12()->Log()));
    if (!pcrs_file.empty()) bytes.push_back(eventlog::FormatPcrValues(session.tcg2()->Pcrs()));
    if (!trace_file.empty()) {
      std::ostringstream trace;
      ferncliff::WriteTrace(session, trace);
      bytes.push_back(trace.str());
    }
    try {
      outputs.WriteAll(bytes);
    } catch (const ferncliff::OutputError &error) {
      // Kept instead of returned at once, so the report and the --fail-on results are still shown
      // for a boot that did finish. The exit code follows further down.
      failure = error.what();
    }
    hits = FailOnHits(session, fail_on);
    // With --json - the JSON owns standard output, and a readable report mixed into it would make
    // it unparsable.
    if (!quiet && json_file != "-") {
      ferncliff::WriteHumanReport(session, std::cout, latency_us);
      if (backend && session.tcg2()) {
        std::cout << "TCG2 back end: " << backend->Name() << " (PCR 2 read back and checked)\n";
      } else if (backend) {
        std::cout << "TCG2 back end: not used (the machine has no TCG2 protocol)\n";
      }
      if (!failure.empty()) {
        std::cout << "\nRun failed: " << failure << "; no output was written\n";
      }
      for (const std::string &hit : hits) std::cout << "\nFail on " << hit << "\n";
    }
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-sim: " << error.what() << "\n";
    return kExitFailed;
  }
  // A failed write is reported ahead of the hits: the run ends here and the hits are not repeated
  // on standard error.
  if (!failure.empty()) {
    std::cerr << "ferncliff-sim: " << failure << "; no output was written\n";
    return kExitFailed;
  }
  // Printed even with --quiet, which silences standard output only.
  for (const std::string &hit : hits) std::cerr << "ferncliff-sim: --fail-on " << hit << "\n";
  return hits.empty() ? 0 : kExitFailed;
}
