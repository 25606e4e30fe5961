// The shipped image on real firmware: ferncliff-qemu boots OVMF under QEMU
// with swtpm, the platform harness lays a machine, the driver measures,
// Linux reads the event log and the PCRs, and every result is checked
// against the simulator's boot of the same machine. Each case is one whole
// run (about 12 s under software emulation).
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Outcome.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = FERNCLIFF_BINARY_DIR "/bin/ferncliff-qemu";
constexpr int kExitMissing = 3;

using test::Read;

struct Outcome {
  int exit_code = -1;
  std::string output;
  nlohmann::json result;
};

class RealFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/ferncliff-realfw-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    out_ = folder;
  }
  void TearDown() override { fs::remove_all(out_); }

  Outcome Boot(const std::string &machine, const std::string &options = "") {
    Outcome run;
    // A bare name is one of examples/.
    std::string path = machine.find('/') == std::string::npos
                           ? FERNCLIFF_SOURCE_DIR "/examples/" + machine
                           : machine;
    std::string command = kTool + " " + path + " " + options + " --out " + out_.string() + " > " +
                          (out_ / "stdout.txt").string() + " 2>&1";
    int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = Read(out_ / "stdout.txt");
    if (fs::exists(out_ / "result.json"))
      run.result = nlohmann::json::parse(Read(out_ / "result.json"));
    return run;
  }

  // A missing QEMU, OVMF, swtpm or kernel skips the case on a developer's
  // machine; in CI it is a failure.
  bool Unavailable(const Outcome &run) {
    if (run.exit_code != kExitMissing) return false;
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {
      ADD_FAILURE() << "CI lacks what the real-firmware run needs: " << run.output;
    } else {
      std::cerr << "skipped: " << run.output;
    }
    return true;
  }

  fs::path out_;
};

// Every check of a run, by name, with whether it held.
std::map<std::string, bool> Checks(const nlohmann::json &result) {
  std::map<std::string, bool> checks;
  for (const auto &check : result["checks"]) checks[check["name"]] = check["ok"];
  return checks;
}

// A test's name from its machine file's: "raw-records.json" -> raw_records.
std::string TestName(std::string file) {
  file = file.substr(0, file.find('.'));
  for (char &c : file) {
    if (c == '-') c = '_';
  }
  return file;
}

struct Machine {
  const char *file;
  const char *tpm;
  size_t driver_events;
};

void PrintTo(const Machine &machine, std::ostream *out) { *out << machine.file; }

class RealFirmwareMachine : public RealFirmware, public ::testing::WithParamInterface<Machine> {};

TEST_P(RealFirmwareMachine, LinuxReadsTheSimulatorsEventsAndEveryCheckHolds) {
  Outcome run = Boot(GetParam().file);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.result["outcome"], "completed");
  EXPECT_EQ(run.result["tpm"], GetParam().tpm);
  EXPECT_THAT(Checks(run.result),
              ::testing::IsSupersetOf({
                  std::pair<const std::string, bool>{
                      "the driver's events in Linux's log equal the simulator's", true},
                  {"replaying the whole log gives the PCRs Linux read", true},
                  {"tpm2_eventlog parses the log", true},
                  {"COM2 carries exactly the simulator's text", true},
                  {"COM1 carries the simulator's text among the firmware's", true},
                  {"the trace window holds the simulator's text", true},
              }));
  EXPECT_THAT(run.output, ::testing::HasSubstr(std::to_string(GetParam().driver_events) +
                                               " events, byte for byte"));
  // The outputs a security engineer takes away.
  EXPECT_GT(fs::file_size(out_ / "eventlog.bin"), 228 * GetParam().driver_events);
  EXPECT_THAT(Read(out_ / "pcrs.yaml"), ::testing::ContainsRegex("\n  2 : 0x[0-9A-F]+\n"));
  EXPECT_EQ(Read(out_ / "com2.txt"), Read(out_ / "trace-window.txt"))
      << "at this machine's level mask both carry every message";
  // The log Linux read passes the security engineer's check against the
  // machine file, with the PCRs Linux read.
  const std::string verify = std::string(FERNCLIFF_BINARY_DIR "/bin/ferncliff-verify ") +
                             (out_ / "eventlog.bin").string() + " --pcrs " +
                             (out_ / "pcrs.yaml").string() + " --expect " +
                             FERNCLIFF_SOURCE_DIR "/examples/" + GetParam().file + " > " +
                             (out_ / "verify.txt").string() + " 2>&1";
  const int status = std::system(verify.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(out_ / "verify.txt");
  EXPECT_THAT(Read(out_ / "verify.txt"),
              ::testing::HasSubstr("Machine: " + std::to_string(GetParam().driver_events) +
                                   " driver events expected"));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, RealFirmwareMachine,
    ::testing::Values(Machine{"default.json", "tpm2", 9},
                      // Records that came raw from files, as dumped from a server.
                      Machine{"raw-records.json", "tpm2", 9},
                      // swtpm as a TPM 1.2: the SHA-1 path through EFI_TCG_PROTOCOL.
                      Machine{"tcg2-absent.json", "tpm1.2", 2}),
    [](const auto &info) { return TestName(info.param.file); });

// The way the driver ships: a file in the firmware's own DXE volume that the
// DXE dispatcher starts once the harness (dispatched from the same volume)
// has installed the protocols its dependency expression names, measuring
// when the platform's boot manager signals End of DXE.
TEST_F(RealFirmware, NativelyDispatchedTheDriverMeasuresAtThePlatformsEndOfDxe) {
  Outcome run = Boot("default.json", "--native");
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.result["native"], true);
  for (const auto &[name, ok] : Checks(run.result)) EXPECT_TRUE(ok) << name;
  EXPECT_THAT(Checks(run.result),
              ::testing::IsSupersetOf({
                  std::pair<const std::string, bool>{
                      "the driver's entry point returns the simulator's status", true},
                  {"the driver's events in Linux's log equal the simulator's", true},
                  {"COM2 carries exactly the simulator's text", true},
              }));
  // Dispatched by the firmware, not started by the harness, and measured
  // at the platform's End of DXE before Linux.
  const auto &stages = run.result["stages"];
  ASSERT_TRUE(stages.contains("driver") && stages.contains("end-of-dxe") &&
              stages.contains("end-of-dxe-done") && stages.contains("loader"));
  EXPECT_LT(stages["harness"].get<double>(), stages["driver"].get<double>());
  EXPECT_LT(stages["driver"].get<double>(), stages["end-of-dxe"].get<double>());
  EXPECT_LT(stages["end-of-dxe-done"].get<double>(), stages["loader"].get<double>());
  EXPECT_EQ(run.result["vm"]["driver-resident"], "1");
  EXPECT_THAT(run.output, ::testing::HasSubstr("9 events, byte for byte"));
}

TEST_F(RealFirmware, NativelyAMachineWithoutTheProtocolsTheDriverWaitsForIsRefused) {
  {
    std::ofstream machine(out_ / "no-csr.json");
    machine << R"({"description": "no CSR access protocol", "protocols": {"csr_access": false},
                   "memory": {"sockets": [{"channels": [{"dimms": [{"identity_c": "P"}]}]}]}})";
  }
  Outcome run = Boot((out_ / "no-csr.json").string(), "--native");
  if (run.exit_code == kExitMissing) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr("would never dispatch the driver"));
}

// The capture application after the driver, on the platform the harness
// laid: the machine file it wrote replays, in the simulator, to what the
// original machine file gives (events, PCR 2 and every channel's text), and
// to the driver's events in the log the same run's firmware kept.
struct CaptureCase {
  const char *file;
  const char *options;
  std::vector<std::pair<const char *, nlohmann::json>> says;  // JSON pointer -> value
};

void PrintTo(const CaptureCase &c, std::ostream *out) { *out << c.file; }

class RealFirmwareCapture : public RealFirmware,
                            public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(RealFirmwareCapture, CapturedMachineFileReplaysTheMachine) {
  Outcome run = Boot(GetParam().file, std::string("--capture ") + GetParam().options);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::map<std::string, bool> checks = Checks(run.result);
  EXPECT_THAT(checks,
              ::testing::IsSupersetOf({
                  std::pair<const std::string, bool>{
                      "the capture application ran and wrote its folder", true},
                  {"the captured machine file loads", true},
                  {"the captured machine boots in the simulator as the machine file does", true},
              }));
  bool tpm = run.result["tpm"] != "none";
  EXPECT_EQ(checks.count("the captured machine's events equal the driver's events in Linux's log"),
            tpm ? 1u : 0u);
  if (tpm) {
    // The security engineer's own check: the log Linux read is what the
    // captured machine file predicts.
    std::string verify = FERNCLIFF_BINARY_DIR "/bin/ferncliff-verify " +
                         (out_ / "eventlog.bin").string() + " --quiet --expect " +
                         (out_ / "capture" / "machine.json").string();
    EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
  }

  const fs::path folder = out_ / "capture";
  nlohmann::json captured = nlohmann::json::parse(Read(folder / "machine.json"));
  for (const auto &[pointer, value] : GetParam().says) {
    EXPECT_EQ(captured.value(nlohmann::json::json_pointer(pointer), nlohmann::json("(absent)")),
              value)
        << pointer;
  }
  EXPECT_THAT(Read(folder / "capture.txt"), ::testing::HasSubstr("wrote \\capture\\machine.json"));

  // The records come back byte for byte, and the machine file as written
  // (not as adjusted for the VM) boots as the captured one does.
  ferncliff::MachineConfig written =
      ferncliff::LoadMachineFile(FERNCLIFF_SOURCE_DIR "/examples/" + std::string(GetParam().file));
  EXPECT_EQ(Read(folder / "syshost.bin"),
            std::string(written.syshost.begin(), written.syshost.end()));
  EXPECT_EQ(Read(folder / "memory-map.bin"),
            std::string(written.memory_map.begin(), written.memory_map.end()));
  ferncliff::BootOutcome original, replayed;
  {
    ferncliff::BootSession session(written);
    session.Run();
    original = ferncliff::OutcomeOf(session);
  }
  {
    ferncliff::BootSession session(ferncliff::LoadMachineFile((folder / "machine.json").string()));
    session.Run();
    replayed = ferncliff::OutcomeOf(session);
  }
  EXPECT_EQ(ferncliff::FirstDifference(original, replayed), "");
  EXPECT_FALSE(original.com2.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Machines, RealFirmwareCapture,
    ::testing::Values(
        CaptureCase{"default.json",
                    "",
                    {{"/syshost", "syshost.bin"},
                     {"/ddr_max_ch", 6},
                     {"/level_hob", "0x80000040"},
                     {"/tpm/tcg2/banks", nlohmann::json::parse(R"(["sha256", "sha384"])")}}},
        // Natively: the loader starts the capture once the boot manager has
        // run End of DXE, as the shell would on a shipping platform.
        CaptureCase{"raw-records.json", "--native", {{"/memory_map", "memory-map.bin"}}},
        // A platform without some records: no level HOB (CMOS gives the
        // mask) and no TPM.
        CaptureCase{"cmos-mask-no-tpm.json",
                    "",
                    {{"/level_hob", nullptr},
                     {"/cmos/0x7A", "0x40"},
                     {"/cmos/0x7D", "0x80"},
                     {"/tpm/tcg2/present", false},
                     {"/tpm/tcg12/present", false}}}),
    [](const auto &info) { return TestName(info.param.file); });

TEST_F(RealFirmware, AFiringAssertionStopsTheRunAtOnceWithItsLine) {
  Outcome run = Boot("missing-hobs.json");
  if (Unavailable(run)) GTEST_SKIP();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.result["outcome"], "assertion");
  EXPECT_THAT(run.output, ::testing::HasSubstr("ASSERT [FerncliffMeasurement] "
                                               "silicon/SysHostPointerLib/SysHostPointerLib.cpp("));
  EXPECT_EQ(run.result["simulator_predicts_it"], true);
}

}  // namespace
