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
#include <optional>

#include "sim/AssertionLines.h"
#include "sim/Format.h"
#include "tools/ferncliff-qemu/Attest.h"
#include "tools/ferncliff-qemu/Checks.h"
#include "tools/ferncliff-qemu/FirmwareLog.h"
#include "tools/ferncliff-qemu/NativeFirmware.h"
#include "tools/ferncliff-qemu/Vm.h"
#include "tools/ferncliff-qemu/VmMachine.h"
#include "tools/ferncliff-verify/Reference.h"
#include "tools/fv/Ffs.h"
#include "tools/process/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace ferncliff::qemu;

// Exit code 0 is left for a completed run whose checks all hold, and for --help and --version.
// kExitMismatch also covers runs that failed or were stopped by an assertion.
constexpr int kExitMismatch = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitMissing = 3;
constexpr int kExitTimeout = 4;

// A closed terminal (SIGHUP), or a closed pipe the progress goes to
// (SIGPIPE), ends a run as Ctrl-C (SIGINT) and kill (SIGTERM) do:
// everything stopped, the work folder removed, and the tool ends by the
// same signal. (A handler, unlike an ignored signal, is not passed on to
// QEMU and swtpm.)
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Written by the signal handler and read by main, hence the volatile sig_atomic_t. A second signal
// overwrites the first, and zero means none has come.
volatile sig_atomic_t received_signal = 0;

// Only records the signal and asks for a stop. The work in progress ends at its next look at the
// request, and main does the tidying up.
void OnSignal(int signal) {
  received_signal = signal;
  RequestStop();
}

// Whatever is not one of the first three is called SIGPIPE, so a signal added to kStopSignals
// needs a case here too.
const char *SignalName(int signal) {
  return signal == SIGINT    ? "SIGINT"
         : signal == SIGTERM ? "SIGTERM"
         : signal == SIGHUP  ? "SIGHUP"
                             : "SIGPIPE";
}

// Ends the tool by the signal it received, with the default action.
[[noreturn]] void EndBySignal(int signal) {
  // Death by a signal skips the normal exit handling, so text still buffered would be lost.
  std::cout.flush();
  std::cerr.flush();
  struct sigaction action {};
  // Without the default action back in place, raise would only run OnSignal again and return.
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // A blocked signal would stay pending after raise instead of ending the process.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // Reached only if raise returns. The code follows the shell's convention for death by a signal:
  // SIGINT, 2, gives 130.
  _exit(128 + signal);
}

// Progress goes to standard error, which keeps standard output for the verdict of the run.
void Say(const std::string &text) { std::cerr << "ferncliff-qemu: " << text << "\n"; }

// Why `out` cannot be the output folder, "" when it can: it is a folder that
// can be written, or the nearest folder above it that exists is one (it is
// made once the run has ended).
std::string OutFolderProblem(const std::string &out) {
  if (out.empty()) return "--out: no folder named";
  const fs::path path = fs::absolute(out);
  // Climbs from the folder itself to the first path that exists. For /a/b/c with only /a there, c
  // and b are passed over and /a is the one examined.
  for (fs::path at = path;; at = at.parent_path()) {
    std::error_code error;
    fs::file_status status = fs::status(at, error);
    // Comes before the test of `error`, because a path that does not exist may set that as well,
    // and here it only means going one level up.
    if (status.type() == fs::file_type::not_found) {
      // fs::status follows links, so a dangling link looks like a path that does not exist.
      // symlink_status sees the link itself, where no folder could be made.
      if (fs::is_symlink(fs::symlink_status(at, error))) {
        return "--out " + out + ": " + at.string() + " is a link to nothing";
      }
      // The root is its own parent; without this test the climb would never end.
      if (at == at.parent_path()) return "--out " + out + ": no folder above it exists";
      continue;
    }
    // Names the folder at fault only when it is one above `out`, which the message already names.
    std::string where = at == path ? "" : at.string() + " ";
    if (error) return "--out " + out + ": " + where + error.message();
    if (status.type() != fs::file_type::directory) {
      return "--out " + out + ": " + where + "is not a folder";
    }
    // Making an entry in a folder takes both write and search permission.
    if (access(at.c_str(), W_OK | X_OK) != 0) {
      return "--out " + out + ": " + where +
             "cannot be written: " + ferncliff::process::Errno(errno);
    }
    return "";
  }
}

// The template of the private work folder: in $TMPDIR when the sockets QEMU
// and swtpm open there still have room for their paths, else in /tmp.
std::string WorkTemplate() {
  // Linux gives a socket path 108 bytes with its terminator. The folder name takes 22 characters
  // and the longest socket name 14, so a base of up to 71 characters is kept (71 + 22 + 14 = 107),
  // and one of 72 falls back to /tmp.
  constexpr size_t kSocketPathRoom = 107, kLongestSocketName = sizeof("/tpm/ctrl.sock") - 1;
  const std::string name = "/ferncliff-qemu-XXXXXX";
  const char *tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, and a relative one is made absolute.
  std::string base = tmpdir && *tmpdir ? fs::absolute(tmpdir).string() : "/tmp";
  if (base.size() + name.size() + kLongestSocketName > kSocketPathRoom) base = "/tmp";
  return base + name;
}

// Replaces the file's content. The stream is tested after close, because buffered bytes may fail
// only when they are flushed; a failed open shows up in the same test.
void Write(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  out.close();
  if (!out) throw std::runtime_error(path.string() + ": cannot be written");
}

// These words are the `outcome` value in result.json, so changing one changes what readers of that
// file see.
const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCompleted:
      return "completed";
    case Outcome::kAssertion:
      return "assertion";
    case Outcome::kFirmwareAssertion:
      return "firmware-assertion";
    case Outcome::kHarnessFatal:
      return "harness-stopped";
    case Outcome::kRefused:
      return "refused";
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
  bool capture = false, secure_boot = false, attest = false, shim_grub = false;
  std::string forge_dimm;
  std::vector<std::string> leave_unsigned;
  app.set_version_flag("--version", std::string("ferncliff-qemu ") + FERNCLIFF_VERSION);
  std::string firmware_name = FirmwareNames().front();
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
  CLI::Option *firmware_option = app.add_option(
      "--firmware", firmware_name, "the firmware build to boot (" + FirmwareHelp() + ")");
  app.add_flag("--capture", capture,
               "run FerncliffCapture.efi after the driver, leave what it wrote in OUT/capture/ and "
               "check that it replays");
  app.add_flag(
      "--secure-boot", secure_boot,
      "Secure Boot on (default firmware 4m-smm): a key made for the run enrolled into db of "
      "a copy of the build's Microsoft-key store, and every image on the disk signed with "
      "it");
  app.add_option("--leave-unsigned", leave_unsigned,
                 "with --secure-boot, an image not to sign, which the firmware must refuse")
      ->check(CLI::IsMember(SignedImageNames()));
  app.add_flag("--attest", attest,
               "remote attestation: the guest quotes PCRs 0-7 with an AK bound to the EK by a "
               "credential, over a nonce the host chooses after boot; the quote, the EK "
               "certificate and the log checked against the machine; the files in "
               "OUT/attestation/, with a Keylime agent's quote (sha256 PCRs 0-9 and 14)");
  app.add_flag("--shim-grub", shim_grub,
               "with --native, Linux booted as a distribution boots it: Debian's signed shim as "
               "the boot file, then its GRUB, which loads the kernel and the initramfs and "
               "measures them and the command line (PCRs 8, 9 and 14 get events)");
  // Test equipment: the guest forges this DIMM's record in the log it sends.
  app.add_option("--attest-forge-dimm", forge_dimm)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitBadInput;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);

  // The outputs' place is checked before anything starts.
  const std::string capture_folder = (fs::path(out) / "capture").string();
  const std::string attestation_folder = (fs::path(out) / "attestation").string();
  std::string problem = OutFolderProblem(out);
  if (problem.empty() && capture) problem = CaptureFolderProblem(capture_folder);
  if (problem.empty() && attest) problem = AttestationFolderProblem(attestation_folder);
  std::optional<DimmSlot> forge;
  if (problem.empty() && !forge_dimm.empty()) {
    try {
      forge = ParseDimmSlot(forge_dimm);
      if (!attest) problem = "--attest-forge-dimm is for --attest runs";
    } catch (const std::invalid_argument &error) {
      problem = std::string("--attest-forge-dimm ") + error.what();
    }
  }
  if (!problem.empty()) {
    std::cerr << "ferncliff-qemu: " << problem << "\n";
    return kExitBadInput;
  }

  ferncliff::MachineConfig config;
  try {
    config = ferncliff::LoadMachineFile(machine_file);
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: " << error.what() << "\n";
    return kExitBadInput;
  }
  // Secure Boot needs a build that enforces it, with a store of keys.
  if (secure_boot && !firmware_option->count()) firmware_name = "4m-smm";
  Firmware firmware;
  try {
    firmware = FindFirmware(firmware_name, cache);
  } catch (const MissingTool &missing) {
    std::cerr << "ferncliff-qemu: " << missing.what() << "\n";
    return kExitMissing;
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: --firmware: " << error.what() << "\n";
    return kExitBadInput;
  }
  if (!firmware.detected.empty()) Say("firmware " + firmware.code + ": " + firmware.detected);
  std::string option_problem;
  if (shim_grub && !native) {
    option_problem = "--shim-grub is for --native runs: the harness is a boot application";
  } else if (shim_grub && secure_boot) {
    option_problem = "--shim-grub: the run's key signs no distribution's boot chain";
  } else if (!leave_unsigned.empty() && !secure_boot) {
    option_problem = "--leave-unsigned is for --secure-boot runs";
  } else if (secure_boot && (firmware.secure_boot_vars.empty() || !firmware.smm)) {
    option_problem = "--secure-boot: the " + firmware_name + " build " +
                     (firmware.smm ? "has no store of Secure Boot keys"
                                   : "has no SMM, so nothing guards the keys in its store") +
                     " (4m-smm and 2m-smm have SMM and Debian's store of Microsoft's keys)";
  } else if (secure_boot && !config.tcg2.present && !config.tcg12.present) {
    option_problem = "--secure-boot: the machine has no TPM, and the checks read the event log";
  }
  for (const std::string &name : leave_unsigned) {
    if (!option_problem.empty()) break;
    if (native && (name == "harness" || name == "driver")) {
      option_problem =
          "--leave-unsigned " + name + ": natively the " + name +
          " is dispatched from the firmware's volume, which Secure Boot does not check";
    } else if (!native && name == "loader") {
      option_problem = "--leave-unsigned loader: only a native run boots the loader";
    } else if (!capture && name == "capture") {
      option_problem = "--leave-unsigned capture: the run has no capture (--capture)";
    }
  }
  if (!option_problem.empty()) {
    std::cerr << "ferncliff-qemu: " << option_problem << "\n";
    return kExitBadInput;
  }

  VmMachine machine = AdjustForVm(config, native, firmware.smm);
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
  if (attest && machine.tpm != TpmKind::kTpm2) {
    std::cerr << "ferncliff-qemu: --attest: the machine has "
              << (machine.tpm == TpmKind::kTpm12 ? "a TPM 1.2" : "no TPM")
              << ", and the quote is a TPM 2.0's\n";
    return kExitBadInput;
  }
  for (const std::string &adjustment : machine.adjustments) {
    Say("adjusted for the VM: " + adjustment);
  }

  VmTools tools;
  try {
    tools = FindVmTools(image, cache, native, firmware, secure_boot, attest, shim_grub);
  } catch (const MissingTool &missing) {
    std::cerr << "ferncliff-qemu: " << missing.what() << "\n";
    return kExitMissing;
  }
  // A firmware built with the driver runs the image its DXE volume holds:
  // it must be the image build's, or the run would prove an older driver.
  std::vector<Check> firmware_checks;
  if (tools.firmware.driver_built_in) {
    if (!native) {
      std::cerr << "ferncliff-qemu: --firmware " << firmware_name
                << " carries the driver in its DXE volume: it boots natively only (--native)\n";
      return kExitBadInput;
    }
    try {
      std::vector<uint8_t> built_in = DriverFileIn(tools.firmware.code);
      std::ifstream in(tools.driver_ffs, std::ios::binary);
      std::vector<uint8_t> shipped(std::istreambuf_iterator<char>(in), {});
      if (built_in != shipped) {
        std::cerr
            << "ferncliff-qemu: " << tools.firmware.code
            << (built_in.empty() ? " holds no FerncliffMeasurement file"
                                 : "'s FerncliffMeasurement file is not " + tools.driver_ffs)
            << (firmware.detected.empty()
                    ? ": run scripts/build-ovmf after the image build\n"
                    : ": build the firmware again with build/image/integration/FerncliffPkg\n");
        return kExitMissing;
      }
      firmware_checks.push_back(
          {"the firmware's driver file is the image build's FerncliffMeasurement.ffs", true,
           std::to_string(shipped.size()) +
               " bytes, byte for byte, built by EDK II from the integration INF"});
    } catch (const std::exception &error) {
      std::cerr << "ferncliff-qemu: " << tools.firmware.code << ": " << error.what() << "\n";
      return kExitMissing;
    }
  }
  if (capture && tools.capture.empty()) {
    std::cerr << "ferncliff-qemu: " << image
              << "/FerncliffCapture.efi is missing (the image build)\n";
    return kExitMissing;
  }

  // What the verifier holds an attested log to: the driver events of the
  // machine the VM presents (a simulated boot of its own, before the next).
  ferncliff::verify::Reference reference;
  if (attest) reference = ferncliff::verify::ReferenceFor(machine.config);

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
  options.harness_needs_smm_base2 = native && machine.config.smm.has_value();
  options.capture = capture;
  options.secure_boot = secure_boot;
  options.leave_unsigned.insert(leave_unsigned.begin(), leave_unsigned.end());
  options.attest = attest;
  options.shim_grub = shim_grub;
  try {
    expected->Run(nullptr,
                  [&](sim::Machine &m) { options.platform = ExportPlatform(*expected, m); });
  } catch (const std::exception &error) {
    std::cerr << "ferncliff-qemu: the simulator's boot failed: " << error.what() << "\n";
    return kExitMismatch;
  }
  if (received_signal) {
    Say(std::string(SignalName(received_signal)) + ": stopped before the run; nothing written");
    EndBySignal(received_signal);
  }

  std::string work = WorkTemplate();
  if (!mkdtemp(work.data())) {
    std::cerr << "ferncliff-qemu: no work folder: " << ferncliff::process::Errno(errno) << "\n";
    return kExitMismatch;
  }

  int exit_code = 0;
  bool interrupted = false;
  try {
    std::unique_ptr<Attestation> attestation;
    if (attest) {
      AttestSetup setup;
      setup.folder = work + "/attestation";
      setup.ca_file = work + "/ca.pem";
      setup.makecredential = tools.makecredential;
      setup.banks = machine.config.tcg2.banks;
      setup.forge = forge;
      setup.forge_source = [&work] {
        std::ifstream in(work + "/dump.txt", std::ios::binary);
        LinuxDump dump = ParseDump(std::string(std::istreambuf_iterator<char>(in), {}));
        if (!dump.eventlog_present || !dump.error.empty()) {
          throw std::runtime_error("COM3 carries no whole log: " + dump.error);
        }
        return dump.eventlog;
      };
      setup.stop = StopFlag();
      attestation = std::make_unique<Attestation>(setup, Say);
    }
    VmRun run = RunVm(tools, options, work, Say, attestation.get());
    if (run.outcome == Outcome::kInterrupted) throw Interrupted();
    HarnessReport report = ParseReport(run.report);
    LinuxDump dump = ParseDump(run.dump);
    const std::string eventlog = work + "/eventlog.bin";
    if (dump.eventlog_present) {
      Write(eventlog, std::string(dump.eventlog.begin(), dump.eventlog.end()));
    }

    std::vector<Check> checks = firmware_checks;
    if (run.outcome == Outcome::kCompleted) {
      for (Check &check : CheckRun(machine, *expected, run, dump, report, eventlog,
                                   ferncliff::process::FindProgram("tpm2_eventlog"), work)) {
        checks.push_back(check);
      }
    }
    if (attestation && run.outcome == Outcome::kCompleted) {
      attestation->Verify(reference, dump.eventlog_present ? &dump.eventlog : nullptr,
                          attestation_folder);
      for (Check &check : attestation->Checks()) checks.push_back(check);
    }
    if (secure_boot && run.outcome == Outcome::kCompleted) {
      for (Check &check : CheckSecureBoot(run, dump, tools.driver, native)) checks.push_back(check);
    }
    // What a debug firmware says of the driver, also when its core stopped
    // the run.
    if (tools.firmware.debug_build &&
        (run.outcome == Outcome::kCompleted || run.outcome == Outcome::kFirmwareAssertion)) {
      std::string failure =
          EFI_ERROR(expected->entry_status()) ? sim::StatusName(expected->entry_status()) : "";
      for (Check &check :
           CheckFirmwareOutput(run.firmware_debug, ParseHoldings(run.report), failure)) {
        checks.push_back(check);
      }
    }
    std::string captured, extract_error;
    std::vector<std::string> not_seen;
    if (capture && run.outcome == Outcome::kCompleted) {
      try {
        captured = ExtractCapture(tools, work);
      } catch (const Interrupted &) {
        throw;
      } catch (const std::exception &error) {
        extract_error = error.what();
      }
      ferncliff::BootOutcome want = ferncliff::OutcomeOf(*expected);
      expected.reset();
      for (Check &check :
           CheckCapture(machine, want, dump, report, captured, extract_error, &not_seen)) {
        checks.push_back(check);
      }
      if (!not_seen.empty()) {
        std::string keys;
        for (const std::string &key : not_seen) keys += (keys.empty() ? "" : ", ") + key;
        Say("the capture cannot see " + keys +
            " of this machine: taken from the machine file, the rest compared");
      }
    } else if (capture) {
      Say(std::string("no capture: the run ended (") + OutcomeName(run.outcome) +
          ") before the capture's turn");
    }
    if (StopRequested()) throw Interrupted();

    // The outputs, only now that the run and its checks are done.
    fs::create_directories(out);
    Write(fs::path(out) / "com1.txt", run.com1);
    Write(fs::path(out) / "com2.txt", run.com2);
    std::string trace_text = report.bytes.count("trace-text") ? report.bytes.at("trace-text") : "";
    Write(fs::path(out) / "trace-window.txt", trace_text);
    std::string harness_text;
    for (const std::string &line : run.report) harness_text += line + "\n";
    Write(fs::path(out) / "harness.txt", harness_text);
    Write(fs::path(out) / "firmware-debug.txt", run.firmware_debug);
    if (dump.eventlog_present)
      fs::copy_file(eventlog, fs::path(out) / "eventlog.bin", fs::copy_options::overwrite_existing);
    if (!dump.pcrs.empty()) Write(fs::path(out) / "pcrs.yaml", PcrsYaml(dump));
    if (!captured.empty() && extract_error.empty()) {
      InstallCapture(captured, capture_folder);
      Say("the capture's folder: " + capture_folder);
    }
    if (attestation)
      InstallAttestation(work + "/attestation", work + "/ca.pem", attestation_folder);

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
    result["firmware"] = firmware_name;
    // A Secure Boot run boots a copy of the Microsoft-key store, the run's
    // key added to its db.
    result["firmware_files"] = {{"code", firmware.code},
                                {"vars", secure_boot ? firmware.secure_boot_vars : firmware.vars}};
    if (!firmware.detected.empty()) result["firmware_detected"] = firmware.detected;
    result["smm"] = firmware.smm;
    result["qemu_options"] = firmware.qemu_options;
    result["secure_boot"] = secure_boot;
    if (attestation) result["attestation"] = attestation->Json();
    if (secure_boot) {
      result["signed"] = run.signed_images;
      result["left_unsigned"] = leave_unsigned;
    }
    if (run.outcome == Outcome::kRefused) {
      result["refused"] = {{"image", run.refused_image}, {"firmware_says", run.refused_words}};
    }
    result["seconds"] = run.seconds;
    if (native) {
      result["firmware_build_seconds"] = run.firmware_build_seconds;
      result["firmware_image"] = run.firmware_cached ? "cached" : "built";
    }
    result["stages"] = run.stages;
    result["vm"] = report.facts;
    if (capture) result["capture_cannot_see"] = not_seen;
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
      case Outcome::kFirmwareAssertion:
        for (const Check &check : checks) {
          std::cout << (check.ok ? "ok    " : "FAIL  ") << check.name << ": " << check.detail
                    << "\n";
        }
        std::cout << "the firmware's core asserted; QEMU stopped:\n  " << run.detail << "\n";
        exit_code = kExitMismatch;
        break;
      case Outcome::kHarnessFatal:
        std::cout << "the harness stopped: " << run.detail << "\n";
        exit_code = kExitMismatch;
        break;
      case Outcome::kRefused: {
        std::cout << "the firmware refused " << run.refused_image << "; QEMU stopped:\n  "
                  << run.refused_words << "\n";
        std::string left;
        for (const std::string &name : leave_unsigned) left += (left.empty() ? "" : ", ") + name;
        if (!left.empty()) std::cout << "left unsigned by --leave-unsigned: " << left << "\n";
        exit_code = kExitMismatch;
        break;
      }
      case Outcome::kTimeout:
        std::cout << "the run did not finish: " << run.detail << "\n";
        exit_code = kExitTimeout;
        break;
      case Outcome::kInterrupted:
        break;  // thrown above
      case Outcome::kFailed:
        std::cout << "the run failed: " << run.detail << "\n";
        exit_code = kExitMismatch;
        break;
    }
    if (run.outcome == Outcome::kFailed && !run.qemu_output.empty()) {
      std::cerr << "ferncliff-qemu: QEMU said: " << run.qemu_output.substr(0, 2000) << "\n";
    }
  } catch (const Interrupted &) {
    interrupted = true;
  } catch (const ferncliff::fv::Refused &refused) {
    std::cerr << "ferncliff-qemu: " << refused.what() << "\n";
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
  if (received_signal) {
    if (interrupted) {
      Say(std::string(SignalName(received_signal)) + ": QEMU and swtpm stopped" +
          (keep ? "" : ", the work folder removed") + "; nothing written to " + out);
    }
    EndBySignal(received_signal);
  }
  return exit_code;
}
