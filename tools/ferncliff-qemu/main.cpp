// ferncliff-qemu: the shipped driver image on real UEFI firmware (OVMF under
// QEMU) with a real TPM (swtpm), the rest of the server played by the
// platform harness, and Linux reading the event log and the PCRs; every
// result checked against the simulator's boot of the same machine. See
// docs/ferncliff-qemu.md.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "sim/AssertionLines.h"
#include "sim/Format.h"
#include "tools/ferncliff-qemu/Checks.h"
#include "tools/ferncliff-qemu/Vm.h"
#include "tools/ferncliff-qemu/VmMachine.h"
#include "tools/fv/Ffs.h"
#include "tools/process/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace ferncliff::qemu;

constexpr int kExitMismatch = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitMissing = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitInterrupted = 130;

void OnSignal(int) { RequestStop(); }

void Say(const std::string &text) { std::cerr << "ferncliff-qemu: " << text << "\n"; }

void Write(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  out.close();
  if (!out) throw std::runtime_error(path.string() + ": cannot be written");
}

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCompleted:
      return "completed";
    case Outcome::kAssertion:
      return "assertion";
    case Outcome::kHarnessFatal:
      return "harness-stopped";
    case Outcome::kTimeout:
      return "timeout";
    case Outcome::kInterrupted:
      return "interrupted";
    case Outcome::kFailed:
      return "failed";
  }
  return "failed";
}

const char *TpmName(TpmKind tpm) {
  return tpm == TpmKind::kTpm2 ? "tpm2" : tpm == TpmKind::kTpm12 ? "tpm1.2" : "none";
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Boots the shipped driver image on OVMF under QEMU with swtpm and Linux, and checks "
      "every result against the simulator."};
  std::string machine_file = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/default.json";
  std::string out = "ferncliff-qemu-out";
  std::string image = std::string(FERNCLIFF_SOURCE_DIR) + "/build/image";
  const char *cache_env = std::getenv("FERNCLIFF_VM_CACHE");
  std::string cache = cache_env ? cache_env : std::string(FERNCLIFF_SOURCE_DIR) + "/build/vm-cache";
  unsigned timeout = 180;
  bool keep = false, native = false;
  bool capture = false;
  app.set_version_flag("--version", std::string("ferncliff-qemu ") + FERNCLIFF_VERSION);
  app.add_option("machine", machine_file, "machine file (JSON); default: examples/default.json");
  app.add_option("--out", out, "folder for the outputs (created when missing)");
  app.add_option("--timeout", timeout, "bound on the whole run, in seconds")
      ->check(CLI::Range(10u, 3600u));
  app.add_option("--image", image, "folder of FerncliffMeasurement.efi and FerncliffHarness.efi");
  app.add_option("--cache", cache, "folder of the kernel and busybox that scripts/setup fetched");
  app.add_flag("--keep-work", keep, "keep the private work folder (volume, logs) and say where");
  app.add_flag("--native", native,
               "the driver and the harness in the firmware's own DXE volume, dispatched by the "
               "firmware, End of DXE signalled by its boot manager");
  app.add_flag("--capture", capture,
               "run FerncliffCapture.efi after the driver, leave what it wrote in OUT/capture/ and "
               "check that it replays");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitBadInput;
  }

  ferncliff::MachineConfig config;
  try {
    config = ferncliff::LoadMachineFile(machine_file);
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: " << error.what() << "\n";
    return kExitBadInput;
  }
  VmMachine machine = AdjustForVm(config, native);
  if (native) {
    // The firmware dispatches the driver only once every protocol its
    // dependency expression names is there.
    std::vector<std::string> absent;
    if (!machine.config.csr_access) absent.push_back("the CSR access protocol");
    if (!machine.config.system_info) absent.push_back("the system info protocol");
    if (!absent.empty()) {
      std::cerr << "ferncliff-qemu: --native: the firmware would never dispatch the driver: the "
                   "machine has no "
                << absent.front() << ", which its dependency expression waits for\n";
      return kExitBadInput;
    }
  }
  for (const std::string &adjustment : machine.adjustments) {
    Say("adjusted for the VM: " + adjustment);
  }

  VmTools tools;
  try {
    tools = FindVmTools(image, cache, native);
  } catch (const MissingTool &missing) {
    std::cerr << "ferncliff-qemu: " << missing.what() << "\n";
    return kExitMissing;
  }
  if (capture && tools.capture.empty()) {
    std::cerr << "ferncliff-qemu: " << image
              << "/FerncliffCapture.efi is missing (the image build)\n";
    return kExitMissing;
  }

  // The simulator's boot of the adjusted machine: the expectations, and the
  // platform file laid from the very bytes it gives its driver.
  // Held by pointer: a capture's replay boots a simulated machine of its
  // own, and only one exists at a time.
  auto expected = std::make_unique<ferncliff::BootSession>(machine.config);
  VmOptions options;
  options.tpm = machine.tpm;
  options.banks = machine.config.tcg2.banks;
  options.trace_endpoint = machine.config.trace_endpoint;
  options.timeout = std::chrono::seconds(timeout);
  options.native = native;
  options.harness_needs_tcg2 = machine.config.tcg2.present && machine.config.tcg2.fail_status;
  options.capture = capture;
  try {
    expected->Run(nullptr,
                  [&](sim::Machine &m) { options.platform = ExportPlatform(*expected, m); });
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: the simulator's boot failed: " << error.what() << "\n";
    return kExitMismatch;
  }

  char work_template[] = "/tmp/ferncliff-qemu-XXXXXX";
  if (!mkdtemp(work_template)) {
    std::cerr << "ferncliff-qemu: no work folder: " << ferncliff::process::Errno(errno) << "\n";
    return kExitMismatch;
  }
  std::string work = work_template;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int exit_code = 0;
  try {
    fs::create_directories(out);
    VmRun run = RunVm(tools, options, work, Say);
    HarnessReport report = ParseReport(run.report);
    LinuxDump dump = ParseDump(run.dump);

    Write(fs::path(out) / "com1.txt", run.com1);
    Write(fs::path(out) / "com2.txt", run.com2);
    std::string trace_text = report.bytes.count("trace-text") ? report.bytes.at("trace-text") : "";
    Write(fs::path(out) / "trace-window.txt", trace_text);
    std::string harness_text;
    for (const std::string &line : run.report) harness_text += line + "\n";
    Write(fs::path(out) / "harness.txt", harness_text);
    fs::path eventlog = fs::path(out) / "eventlog.bin";
    if (dump.eventlog_present)
      Write(eventlog, std::string(dump.eventlog.begin(), dump.eventlog.end()));
    if (!dump.pcrs.empty()) Write(fs::path(out) / "pcrs.yaml", PcrsYaml(dump));

    std::vector<Check> checks;
    if (run.outcome == Outcome::kCompleted) {
      checks = CheckRun(machine, *expected, run, dump, report, eventlog.string(),
                        ferncliff::process::FindProgram("tpm2_eventlog"), work);
    }
    if (capture && run.outcome == Outcome::kCompleted) {
      std::string folder = (fs::path(out) / "capture").string(), extract_error;
      try {
        ExtractCapture(tools, work, folder);
      } catch (const std::exception &error) {
        extract_error = error.what();
      }
      ferncliff::BootOutcome want = ferncliff::OutcomeOf(*expected);
      expected.reset();
      for (Check &check : CheckCapture(machine, want, dump, report, folder, extract_error)) {
        checks.push_back(check);
      }
      if (extract_error.empty()) Say("the capture's folder: " + folder);
    } else if (capture) {
      Say("no capture: the run ended before Linux's dump");
    }
    bool all_ok = run.outcome == Outcome::kCompleted;
    for (const Check &check : checks) all_ok = all_ok && check.ok;

    nlohmann::json result;
    result["machine"] = config.name;
    result["description"] = config.description;
    result["tpm"] = TpmName(machine.tpm);
    result["adjustments"] = machine.adjustments;
    result["outcome"] = OutcomeName(run.outcome);
    if (!run.detail.empty()) result["detail"] = run.detail;
    result["ok"] = all_ok;
    result["native"] = native;
    result["seconds"] = run.seconds;
    if (native) result["firmware_build_seconds"] = run.firmware_build_seconds;
    result["stages"] = run.stages;
    result["vm"] = report.facts;
    result["checks"] = nlohmann::json::array();
    for (const Check &check : checks) {
      result["checks"].push_back(
          {{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}});
    }
    Write(fs::path(out) / "result.json", result.dump(2) + "\n");

    switch (run.outcome) {
      case Outcome::kCompleted:
        for (const Check &check : checks) {
          std::cout << (check.ok ? "ok    " : "FAIL  ") << check.name << ": " << check.detail
                    << "\n";
        }
        std::cout << (all_ok ? "every check holds" : "a check failed") << " (" << (int)run.seconds
                  << " s; outputs in " << out << ")\n";
        exit_code = all_ok ? 0 : kExitMismatch;
        break;
      case Outcome::kAssertion: {
        std::cout << "the driver's assertion fired; QEMU stopped:\n  " << run.detail << "\n";
        std::vector<sim::AssertionLine> fired = sim::ParseAssertionLines(run.detail + "\n");
        std::vector<sim::AssertionLine> predicted = expected->Assertions();
        bool same = !fired.empty() && !predicted.empty() && fired[0].file == predicted[0].file &&
                    fired[0].line == predicted[0].line &&
                    fired[0].expression == predicted[0].expression;
        std::cout << (same ? "the simulator's boot of this machine fires the same assertion first\n"
                      : predicted.empty()
                          ? "the simulator's boot of this machine fires no assertion\n"
                          : "the simulator's boot of this machine fires another assertion first: " +
                                predicted[0].file + "(" + std::to_string(predicted[0].line) +
                                "): " + predicted[0].expression + "\n");
        result["simulator_predicts_it"] = same;
        Write(fs::path(out) / "result.json", result.dump(2) + "\n");
        exit_code = kExitMismatch;
        break;
      }
      case Outcome::kHarnessFatal:
        std::cout << "the harness stopped: " << run.detail << "\n";
        exit_code = kExitMismatch;
        break;
      case Outcome::kTimeout:
        std::cout << "the run did not finish: " << run.detail << "\n";
        exit_code = kExitTimeout;
        break;
      case Outcome::kInterrupted:
        exit_code = kExitInterrupted;
        break;
      case Outcome::kFailed:
        std::cout << "the run failed: " << run.detail << "\n";
        exit_code = kExitMismatch;
        break;
    }
    if (run.outcome == Outcome::kFailed && !run.qemu_output.empty()) {
      std::cerr << "ferncliff-qemu: QEMU said: " << run.qemu_output.substr(0, 2000) << "\n";
    }
  } catch (const ferncliff::fv::Refused &refused) {
    std::cerr << "ferncliff-qemu: the firmware image cannot be built: " << refused.what() << "\n";
    exit_code = kExitBadInput;
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: " << error.what() << "\n";
    exit_code = kExitMismatch;
  }
  if (keep) {
    Say("work folder kept: " + work);
  } else {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return exit_code;
}
