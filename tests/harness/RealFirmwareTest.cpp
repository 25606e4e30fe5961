// The shipped image on real firmware: ferncliff-qemu boots OVMF under QEMU
// with swtpm, the platform harness lays a machine, the driver measures,
// Linux reads the event log and the PCRs, and every result is checked
// against the simulator's boot of the same machine. Each case is one whole
// run (about 12 s under software emulation).
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "attest/Quote.h"
#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Outcome.h"
#include "tools/process/Process.h"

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
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    fs::remove_all(out_);
  }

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
    if (test::InCi()) {
      ADD_FAILURE() << "CI lacks what the real-firmware run needs: " << run.output;
    } else {
      std::cerr << "skipped: " << run.output;
    }
    return true;
  }

  fs::path out_;
  fs::path mounted_;  // a file system the test mounted in out_
};

// Every check of a run, by name, with whether it held.
std::map<std::string, bool> Checks(const nlohmann::json &result) {
  std::map<std::string, bool> checks;
  for (const auto &check : result["checks"]) checks[check["name"]] = check["ok"];
  return checks;
}

// What the firmware build makes of SMM Base2: on an SMM build it is there
// and answers that the driver runs outside SMM (the machine adjusted to
// that, and said), on any other it is absent.
void ExpectSmmBase2AsTheBuildHasIt(const nlohmann::json &result, bool smm) {
  EXPECT_EQ(result["smm"], smm);
  for (const char *key : {"vm smm-base2", "vm smm-base2-at-dispatch"}) {
    if (!result["vm"].contains(key)) continue;
    EXPECT_THAT(result["vm"][key].get<std::string>(),
                smm ? ::testing::Matcher<std::string>(::testing::StartsWith("present in-smm 0 "))
                    : ::testing::Matcher<std::string>(::testing::Eq("absent")))
        << key;
  }
  EXPECT_TRUE(result["vm"].contains("vm smm-base2"));
  std::string adjustments = result["adjustments"].dump();
  EXPECT_EQ(adjustments.find("this firmware has SMM: its SMM Base2 protocol is there") !=
                std::string::npos,
            smm)
      << adjustments;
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
// when the platform's boot manager signals End of DXE. On Debian's OVMF the
// run inserts the variant built for q35's window at 0xB0000000; the EDK II
// builds of scripts/build-ovmf carry the shipped image, built in from the
// integration INF, and put the window at the driver's 0x80000000. The debug
// build's own output must say nothing against the driver.
struct NativeRun {
  const char *machine;  // a file of examples/, or "random-raw"
  const char *firmware;
};

void PrintTo(const NativeRun &run, std::ostream *out) {
  *out << run.machine << " on " << run.firmware;
}

class RealFirmwareNative : public RealFirmware, public ::testing::WithParamInterface<NativeRun> {
 protected:
  // A machine drawn at random for this test pass, given to the run as raw
  // record dumps (ferncliff-sim --dump-records): from one to four sockets of
  // up to eight channels with both slots drawn, random identities and
  // measurements. FERNCLIFF_RANDOM_SEED repeats a pass.
  std::string RandomRawMachine() {
    unsigned seed = std::getenv("FERNCLIFF_RANDOM_SEED")
                        ? (unsigned)std::strtoul(std::getenv("FERNCLIFF_RANDOM_SEED"), nullptr, 10)
                        : std::random_device{}();
    RecordProperty("random_seed", std::to_string(seed));
    std::cerr << "random raw machine: FERNCLIFF_RANDOM_SEED=" << seed << "\n";
    std::mt19937 random(seed);
    auto below = [&random](unsigned n) { return (unsigned)(random() % n); };
    auto hex = [&](size_t bytes) {
      std::string text = "0x";
      for (size_t i = 0; i < bytes; i++) {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", below(256));
        text += byte;
      }
      return text;
    };
    unsigned channels = 1 + below(8);
    nlohmann::json sockets = nlohmann::json::array();
    for (unsigned s = 0, count = 1 + below(4); s < count; s++) {
      nlohmann::json socket_channels = nlohmann::json::array();
      for (unsigned c = 0; c < channels; c++) {
        nlohmann::json dimms = nlohmann::json::array();
        for (unsigned d = 0; d < 2; d++) {
          // The first slot always holds a measured module, so no pass is
          // empty; elsewhere empty slots and half-enabled entries occur.
          unsigned kind = s == 0 && c == 0 && d == 0 ? 0 : below(4);
          if (kind == 3) {
            dimms.push_back(nullptr);
            continue;
          }
          dimms.push_back({{"enable", kind == 2 ? nlohmann::json({1, 0}) : nlohmann::json({1, 1})},
                           {"identity_a", hex(5)},
                           {"identity_b", hex(4)},
                           {"identity_c", hex(30)},
                           {"measurement", hex(96)}});
        }
        socket_channels.push_back({{"dimms", dimms}});
      }
      sockets.push_back({{"channels", socket_channels}});
    }
    nlohmann::json level_hobs = {"0x80000040", "0x80000042", "0x00000040"};
    std::string level_hob = level_hobs[below(3)];
    {
      std::ofstream described(out_ / "random.json");
      described << nlohmann::json({{"memory", {{"sockets", sockets}}}}).dump(2);
    }
    const std::string dump = FERNCLIFF_BINARY_DIR "/bin/ferncliff-sim " +
                             (out_ / "random.json").string() + " --dump-records " +
                             (out_ / "records").string();
    fs::create_directories(out_ / "records");
    EXPECT_EQ(std::system(dump.c_str()), 0) << dump;
    nlohmann::json raw = {
        {"description", "a random machine from raw records, seed " + std::to_string(seed)},
        {"syshost", "records/syshost.bin"},
        {"memory_map", "records/memory-map.bin"},
        {"ddr_max_ch", channels + below(9 - channels)},
        {"level_hob", level_hob}};
    std::ofstream(out_ / "random-raw.json") << raw.dump(2);
    return (out_ / "random-raw.json").string();
  }
};

TEST_P(RealFirmwareNative, TheDispatchedDriverMeasuresAtThePlatformsEndOfDxe) {
  const NativeRun &param = GetParam();
  std::string machine =
      std::string(param.machine) == "random-raw" ? RandomRawMachine() : std::string(param.machine);
  Outcome run = Boot(machine, std::string("--native --firmware ") + param.firmware);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.result["native"], true);
  EXPECT_EQ(run.result["firmware"], param.firmware);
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

  ferncliff::BootSession expected(ferncliff::LoadMachineFile(
      machine.find('/') == std::string::npos ? FERNCLIFF_SOURCE_DIR "/examples/" + machine
                                             : machine));
  expected.Run();
  EXPECT_THAT(run.output, ::testing::HasSubstr(std::to_string(expected.Measured().size()) +
                                               " events, byte for byte"));

  const std::string firmware = param.firmware;
  std::map<std::string, bool> checks = Checks(run.result);
  const bool edk2 = firmware.rfind("edk2-", 0) == 0;
  EXPECT_EQ(
      checks.count("the firmware's driver file is the image build's FerncliffMeasurement.ffs"),
      edk2 ? 1u : 0u);
  // The harness saw SMM Base2 as the driver found it when it was loaded.
  EXPECT_TRUE(run.result["vm"].contains("vm smm-base2-at-dispatch"));
  ExpectSmmBase2AsTheBuildHasIt(run.result, firmware.find("-smm") != std::string::npos);
  if (firmware == "edk2-debug") {
    EXPECT_THAT(checks, ::testing::IsSupersetOf({
                            std::pair<const std::string, bool>{
                                "the firmware's core loaded and dispatched the driver", true},
                            {"no assertion in the firmware's debug output", true},
                            {"no error line of the firmware names the driver's image, handles or "
                             "memory",
                             true},
                        }));
    EXPECT_THAT(Read(out_ / "firmware-debug.txt"),
                ::testing::HasSubstr("Loading driver B84E231E-630E-44BE-90A6-B6EF0EE00572"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, RealFirmwareNative,
    ::testing::Values(NativeRun{"default.json", "4m"}, NativeRun{"default.json", "4m-smm"},
                      NativeRun{"default.json", "2m"}, NativeRun{"default.json", "2m-smm"},
                      NativeRun{"default.json", "edk2-debug"},
                      NativeRun{"random-raw", "edk2-debug"},
                      NativeRun{"default.json", "edk2-release"}),
    [](const auto &info) {
      std::string name = TestName(info.param.machine) + "_on_" + info.param.firmware;
      for (char &c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// Every other build Debian ships, with the harness starting the driver, and
// a build of a user's own given as its files: the QEMU options the build
// needs (SMM on and the variable flash secure on the SMM builds, S3 off
// where a 64-bit PEI with SMM needs it) and SMM Base2 as the build has it;
// every check holds. (Debian's 4 MB build without SMM is the Machines
// table's; its SMM build runs in the Secure Boot table, signed and not.)
struct BuildRun {
  const char *name;
  std::string firmware;  // --firmware
  bool smm;
  std::vector<std::string> qemu_options;
};

void PrintTo(const BuildRun &run, std::ostream *out) { *out << run.firmware; }

const std::vector<std::string> kPlainQ35 = {"-machine", "q35"};
const std::vector<std::string> kSmmWithoutS3 = {
    "-machine", "q35,smm=on",           "-global", "driver=cfi.pflash01,property=secure,value=on",
    "-global",  "ICH9-LPC.disable_s3=1"};

class RealFirmwareBuild : public RealFirmware, public ::testing::WithParamInterface<BuildRun> {};

TEST_P(RealFirmwareBuild, BootsWithWhatItNeedsAndEveryCheckHolds) {
  Outcome run = Boot("default.json", "--firmware " + GetParam().firmware);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const auto &[name, ok] : Checks(run.result)) EXPECT_TRUE(ok) << name;
  EXPECT_THAT(run.output, ::testing::HasSubstr("9 events, byte for byte"));
  EXPECT_EQ(run.result["qemu_options"], nlohmann::json(GetParam().qemu_options));
  ExpectSmmBase2AsTheBuildHasIt(run.result, GetParam().smm);
}

INSTANTIATE_TEST_SUITE_P(Debian, RealFirmwareBuild,
                         ::testing::Values(BuildRun{"2m", "2m", false, kPlainQ35},
                                           BuildRun{"2m_smm", "2m-smm", true, kSmmWithoutS3},
                                           // Its SMM read from its DXE volume; S3 off on the 4 MB
                                           // build too, which needs it not but boots with it.
                                           BuildRun{"own_4m_smm",
                                                    "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd,"
                                                    "/usr/share/OVMF/OVMF_VARS_4M.fd",
                                                    true, kSmmWithoutS3}),
                         [](const auto &info) { return std::string(info.param.name); });

// The PCR 2 lines of a pcrs.yaml, one per bank.
std::vector<std::string> Pcr2(const std::string &yaml) {
  std::vector<std::string> lines;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  2 : ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The events of PCR 2 in a log: the driver's records and the image loads,
// data and digests (a signed image's load event says where the image lay
// and how long the signed file is, which may differ: its digests may not).
using Digests = std::vector<std::pair<uint16_t, eventlog::Bytes>>;
struct Pcr2Events {
  std::vector<eventlog::Bytes> records;
  std::vector<Digests> record_digests, load_digests;
};

Pcr2Events ReadPcr2Events(const fs::path &log) {
  std::string bytes = Read(log);
  eventlog::CryptoAgileLog decoded =
      eventlog::DecodeCryptoAgileLog(eventlog::Bytes(bytes.begin(), bytes.end()));
  EXPECT_TRUE(decoded.ok()) << decoded.Error();
  Pcr2Events events;
  for (const eventlog::Event2 &event : decoded.events) {
    if (event.pcr != 2) continue;
    Digests digests;
    for (const eventlog::DigestValue &digest : event.digests)
      digests.push_back({digest.alg, digest.digest});
    if (event.type == 0x800000E1) {
      events.records.push_back(event.data);
      events.record_digests.push_back(digests);
    } else if (event.type == 0x80000004) {
      events.load_digests.push_back(digests);
    }
  }
  return events;
}

// Secure Boot on Debian's SMM builds: a key made for the run enrolled into
// db of a copy of Debian's Microsoft-key store, the disk's images signed
// with it. Every check holds, the Secure Boot ones among them, and the
// driver's events and PCR 2 are those of the same run unsigned on the same
// build, which the test makes first.
struct SecureBootRun {
  const char *name;
  const char *options;
  std::vector<std::string> signed_images;
  size_t driver_loads;  // EV_EFI_BOOT_SERVICES_DRIVER events of PCR 2
};

void PrintTo(const SecureBootRun &run, std::ostream *out) { *out << run.options; }

class RealFirmwareSecureBoot : public RealFirmware,
                               public ::testing::WithParamInterface<SecureBootRun> {};

TEST_P(RealFirmwareSecureBoot, SignedImagesBootAndMeasureAsTheUnsignedRunDoes) {
  const SecureBootRun &param = GetParam();
  Outcome plain = Boot("default.json", param.options);
  if (Unavailable(plain)) GTEST_SKIP();
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(plain.result["secure_boot"], false);
  const std::string plain_pcrs = Read(out_ / "pcrs.yaml");
  fs::rename(out_ / "eventlog.bin", out_ / "unsigned-eventlog.bin");

  Outcome run = Boot("default.json", std::string("--secure-boot ") + param.options);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.result["secure_boot"], true);
  EXPECT_EQ(run.result["signed"], nlohmann::json(param.signed_images));
  EXPECT_THAT(run.result["firmware_files"]["vars"].get<std::string>(),
              ::testing::EndsWith(".ms.fd"));
  for (const auto &[name, ok] : Checks(run.result)) EXPECT_TRUE(ok) << name;
  EXPECT_THAT(Checks(run.result),
              ::testing::IsSupersetOf({
                  std::pair<const std::string, bool>{
                      "the disk's images are signed with the run's key, enrolled in db", true},
                  {"the firmware measured Secure Boot on", true},
                  {"the firmware logged the run's certificate as the authority", true},
                  {"PCR 2 is what the unsigned images give", true},
                  {"the driver's events in Linux's log equal the simulator's", true},
              }));
  EXPECT_THAT(run.output, ::testing::HasSubstr("SecureBoot 1 in PCR 7"));

  // What signing leaves as it was.
  EXPECT_EQ(Pcr2(Read(out_ / "pcrs.yaml")), Pcr2(plain_pcrs));
  EXPECT_EQ(Pcr2(plain_pcrs).size(), 2u) << plain_pcrs;
  Pcr2Events signed_events = ReadPcr2Events(out_ / "eventlog.bin");
  Pcr2Events unsigned_events = ReadPcr2Events(out_ / "unsigned-eventlog.bin");
  EXPECT_EQ(signed_events.records, unsigned_events.records);
  EXPECT_EQ(signed_events.record_digests, unsigned_events.record_digests);
  EXPECT_EQ(signed_events.records.size(), 9u);
  EXPECT_EQ(signed_events.load_digests, unsigned_events.load_digests);
  EXPECT_EQ(signed_events.load_digests.size(), param.driver_loads);
  // No key left behind: the run's folder is gone, and the outputs hold none.
  for (const auto &entry : fs::recursive_directory_iterator(out_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(Read(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, RealFirmwareSecureBoot,
                         ::testing::Values(SecureBootRun{"application_on_4m_smm",
                                                         "--firmware 4m-smm",
                                                         {"harness", "driver", "kernel"},
                                                         1},
                                           // Natively the boot manager starts the loader, which
                                           // starts the capture and Linux.
                                           SecureBootRun{"natively_on_2m_smm_with_the_capture",
                                                         "--firmware 2m-smm --native --capture",
                                                         {"loader", "capture", "kernel"},
                                                         0}),
                         [](const auto &info) { return std::string(info.param.name); });

// An image left unsigned in a Secure Boot run is refused by the firmware,
// and the run ends at once (not at the time bound) with exit status 1,
// naming the image and what the firmware said: the harness's LoadImage of
// the driver, the boot manager's load of the disk's boot file, the
// loader's LoadImage of Linux.
struct RefusalRun {
  const char *name;
  const char *options;
  const char *image;
  const char *words;
};

void PrintTo(const RefusalRun &run, std::ostream *out) { *out << run.options; }

class RealFirmwareRefusal : public RealFirmware,
                            public ::testing::WithParamInterface<RefusalRun> {};

TEST_P(RealFirmwareRefusal, IsNamedAtOnce) {
  const RefusalRun &param = GetParam();
  Outcome run = Boot("default.json", std::string("--secure-boot ") + param.options);
  if (Unavailable(run)) GTEST_SKIP();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.result["outcome"], "refused");
  EXPECT_EQ(run.result["refused"]["image"], param.image);
  EXPECT_THAT(run.result["refused"]["firmware_says"].get<std::string>(),
              ::testing::MatchesRegex(param.words));
  EXPECT_THAT(run.output, ::testing::HasSubstr(std::string("the firmware refused ") + param.image +
                                               "; QEMU stopped:\n  "));
  EXPECT_THAT(run.output, ::testing::HasSubstr("left unsigned by --leave-unsigned"));
  EXPECT_LT(run.result["seconds"].get<double>(), 60);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RealFirmwareRefusal,
    ::testing::Values(RefusalRun{"driver", "--leave-unsigned driver",
                                 "\\FerncliffMeasurement.efi (the driver)",
                                 "LoadImage returned Access Denied"},
                      RefusalRun{"harness", "--firmware 2m-smm --leave-unsigned harness",
                                 "\\EFI\\BOOT\\BOOTX64.EFI (the harness)",
                                 "BdsDxe: failed to load Boot0001 \".*\" from .*: Access Denied"},
                      RefusalRun{"kernel_natively", "--native --leave-unsigned kernel",
                                 "\\vmlinuz (Linux)", "LoadImage returned Access Denied"}),
    [](const auto &info) { return std::string(info.param.name); });

// The native run keeps the firmware image it built under the cache folder,
// by the hash of its inputs, and the next run of the same inputs takes it
// from there; the cache keeps the 16 images used last. The test's own
// cache folder holds the kernel and busybox (links to scripts/setup's) and
// 16 older images.
TEST_F(RealFirmware, TheNativeRunReusesTheFirmwareImageItBuilt) {
  const fs::path cache = out_ / "cache", images = cache / "native-firmware";
  fs::create_directories(images);
  for (const char *file : {"vmlinuz", "busybox"}) {
    fs::create_symlink(FERNCLIFF_SOURCE_DIR "/build/vm-cache/" + std::string(file), cache / file);
  }
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 16; i++) {
    const fs::path old = images / ("old-" + std::to_string(i) + ".fd");
    std::ofstream(old) << "an older image";
    fs::last_write_time(old, long_ago + std::chrono::minutes(i));
  }
  const fs::path results = out_ / "results";
  fs::create_directories(results);
  for (const char *image : {"built", "cached"}) {
    SCOPED_TRACE(image);
    Outcome run = Boot("default.json", "--native --cache " + cache.string());
    if (Unavailable(run)) GTEST_SKIP();
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.result["firmware_image"], image);
    fs::copy_file(out_ / "eventlog.bin", results / (std::string(image) + ".bin"));
    std::vector<std::string> held;
    for (const auto &entry : fs::directory_iterator(images))
      held.push_back(entry.path().filename());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held.size(), 16u) << ::testing::PrintToString(held);
    EXPECT_TRUE(std::find(held.begin(), held.end(), "old-0.fd") == held.end())
        << "the image used least recently goes";
    EXPECT_TRUE(std::find(held.begin(), held.end(), "old-1.fd") != held.end());
  }
  // The firmware's own measurements (PCR 0 holds its code) are the same.
  EXPECT_EQ(Read(results / "built.bin"), Read(results / "cached.bin"));
}

// Options that cannot make a run are refused before anything starts (exit
// status 2), with the reason.
struct OptionCase {
  const char *name;
  std::string options;
  const char *message;
};

void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.name; }

class OptionRefused : public RealFirmware, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionRefused, WithTheReason) {
  std::string options = GetParam().options;
  const std::string folder = "FOLDER";
  for (size_t at; (at = options.find(folder)) != std::string::npos;) {
    std::ofstream(out_ / "zeros.fd") << std::string(2 << 20, '\0');
    options.replace(at, folder.size(), out_.string());
  }
  test::CommandResult run =
      test::RunCommand(kTool + " " + options + " --out " + (out_ / "run").string() + " 2>&1");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr(GetParam().message));
  EXPECT_FALSE(fs::exists(out_ / "run")) << "nothing made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionRefused,
    ::testing::Values(
        OptionCase{"NoSuchBuild", "--firmware 3m",
                   "no firmware build is called 3m, and no such code file exists"},
        OptionCase{"CodeThatIsNoFirmware", "--firmware FOLDER/zeros.fd",
                   "zeros.fd is not read as OVMF's layout"},
        OptionCase{"VarsThatAreMissing", "--firmware FOLDER/zeros.fd,FOLDER/none.fd",
                   "none.fd is no file"},
        OptionCase{"SecureBootWithoutSmm", "--secure-boot --firmware 2m",
                   "the 2m build has no SMM, so nothing guards the keys in its store"},
        OptionCase{"SecureBootWithoutATpm",
                   "--secure-boot " FERNCLIFF_SOURCE_DIR "/examples/cmos-mask-no-tpm.json",
                   "the machine has no TPM"},
        OptionCase{"UnsignedWithoutSecureBoot", "--leave-unsigned driver",
                   "--leave-unsigned is for --secure-boot runs"},
        OptionCase{"UnsignedDriverNatively", "--secure-boot --native --leave-unsigned driver",
                   "natively the driver is dispatched from the firmware's volume"},
        OptionCase{"UnsignedLoaderOfNoNativeRun", "--secure-boot --leave-unsigned loader",
                   "only a native run boots the loader"},
        OptionCase{"AttestationOfATpm12",
                   "--attest " FERNCLIFF_SOURCE_DIR "/examples/tcg2-absent.json",
                   "--attest: the machine has a TPM 1.2, and the quote is a TPM 2.0's"},
        OptionCase{"AttestationWithoutATpm",
                   "--attest " FERNCLIFF_SOURCE_DIR "/examples/cmos-mask-no-tpm.json",
                   "--attest: the machine has no TPM"},
        OptionCase{"ForgeryWithoutAttestation", "--attest-forge-dimm 0:1:1",
                   "--attest-forge-dimm is for --attest runs"},
        OptionCase{"ForgeryOfNoSlot", "--attest --attest-forge-dimm 0:1",
                   "--attest-forge-dimm 0:1: not SOCKET:CHANNEL:DIMM"},
        OptionCase{"ShimAndGrubOfNoNativeRun", "--shim-grub",
                   "--shim-grub is for --native runs: the harness is a boot application"},
        OptionCase{"ShimAndGrubUnderSecureBoot", "--native --shim-grub --secure-boot",
                   "--shim-grub: the run's key signs no distribution's boot chain"}),
    [](const auto &info) { return std::string(info.param.name); });

// A misuse of the firmware's services that only a debug firmware sees: the
// harness built with a pool freed twice (build/image/planted/). Its core
// asserts, and the run stops at once with the assertion and the check that
// names it.
TEST_F(RealFirmware, ADebugFirmwaresAssertionOnAMisuseFailsTheRunAtOnce) {
  const fs::path image = out_ / "image";
  fs::create_directories(image);
  for (const auto &entry : fs::directory_iterator(FERNCLIFF_SOURCE_DIR "/build/image")) {
    if (entry.is_regular_file() &&
        (entry.path().extension() == ".efi" || entry.path().extension() == ".ffs")) {
      fs::create_symlink(entry.path(), image / entry.path().filename());
    }
  }
  fs::remove(image / "FerncliffHarnessDxe.efi");
  fs::create_symlink(FERNCLIFF_SOURCE_DIR "/build/image/planted/FerncliffHarnessDxe.efi",
                     image / "FerncliffHarnessDxe.efi");
  Outcome run = Boot("default.json", "--native --firmware edk2-debug --image " + image.string());
  if (Unavailable(run)) GTEST_SKIP();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.result["outcome"], "firmware-assertion");
  EXPECT_THAT(run.output,
              ::testing::ContainsRegex("core asserted; QEMU stopped:\n  ASSERT .*Pool\\.c"));
  EXPECT_THAT(Checks(run.result), ::testing::Contains(std::pair<const std::string, bool>{
                                      "no assertion in the firmware's debug output", false}));
  EXPECT_THAT(Read(out_ / "firmware-debug.txt"), ::testing::HasSubstr("ASSERT "));
  EXPECT_THAT(Read(out_ / "harness.txt"), ::testing::HasSubstr("planted double-free"));
  // Stopped at the assertion, not at the time bound.
  EXPECT_LT(run.result["seconds"].get<double>(), 60);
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
  // What the machine file sets that a capture cannot see, as the run names it.
  std::vector<std::string> cannot_see = {};
  // Whether the machine file as written (not as the VM presents it) boots
  // as the captured one does.
  bool written_replays = true;
};

void PrintTo(const CaptureCase &c, std::ostream *out) { *out << c.file; }

class RealFirmwareCapture : public RealFirmware,
                            public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(RealFirmwareCapture, CapturedMachineFileReplaysTheMachine) {
  // An earlier capture's folder: its files are replaced.
  fs::create_directories(out_ / "capture");
  std::ofstream(out_ / "capture" / "syshost.bin") << "an earlier capture";
  Outcome run = Boot(GetParam().file, std::string("--capture ") + GetParam().options);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.result["capture_cannot_see"], nlohmann::json(GetParam().cannot_see));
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
  // A TPM's refusals are beyond a capture: its machine file predicts the
  // measurements the TPM refused.
  bool refused = std::any_of(GetParam().cannot_see.begin(), GetParam().cannot_see.end(),
                             [](const std::string &key) { return key.rfind("tpm.", 0) == 0; });
  if (tpm && !refused) {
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
  if (!GetParam().written_replays) return;
  ferncliff::BootOutcome original, replayed;
  {
    ferncliff::BootSession session(written);
    session.Run();
    original = ferncliff::OutcomeOf(session);
  }
  {
    ferncliff::MachineConfig captured =
        ferncliff::LoadMachineFile((folder / "machine.json").string());
    EXPECT_EQ(ferncliff::TakeWhatACaptureCannotSee(written, &captured), GetParam().cannot_see);
    ferncliff::BootSession session(captured);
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
                     {"/tpm/tcg12/present", false}}},
        // What a capture cannot see comes from the machine file, and the
        // run says so: the USB serial setting and adapter, and a working
        // TPM that refuses every measurement (no TCG 1.2 on this VM to fall
        // back to, so the machine file as written logs through it instead).
        CaptureCase{"usb-serial.json", "", {{"/console", true}}, {"usb_serial"}},
        CaptureCase{"tcg2-failing.json",
                    "",
                    {{"/tpm/tcg2/present", true}, {"/tpm/tcg2/fail_status", "(absent)"}},
                    {"tpm.tcg2.fail_status"},
                    false}),
    [](const auto &info) { return TestName(info.param.file); });

// Remote attestation (--attest): the guest's agent makes an EK and an AK in
// the TPM the firmware extended; the host checks the EK certificate against
// the run's CA and binds the AK to the EK with a credential the guest must
// activate; only then does it choose the nonce the guest quotes PCRs 0-7
// over. What it keeps in attestation/ passes ferncliff-verify by itself,
// against the machine file, and fails it with another nonce.
struct AttestRun {
  const char *name;
  const char *options;
};

void PrintTo(const AttestRun &run, std::ostream *out) { *out << run.name; }

class RealFirmwareAttest : public RealFirmware, public ::testing::WithParamInterface<AttestRun> {
 protected:
  // ferncliff-verify on the files the run kept, with this nonce.
  test::CommandResult VerifyKept(const std::string &nonce) {
    const fs::path kept = out_ / "attestation";
    return test::RunCommand(
        FERNCLIFF_BINARY_DIR "/bin/ferncliff-verify " + (kept / "eventlog.bin").string() +
        " --quote " + (kept / "quote.msg").string() + " --signature " +
        (kept / "quote.sig").string() + " --ak " + (kept / "ak.pub").string() + " --nonce " +
        nonce + " --ek-certificate " + (kept / "ek-cert.der").string() + " --ek-ca " +
        (kept / "ca.pem").string() +
        " --expect " FERNCLIFF_SOURCE_DIR "/examples/default.json 2>&1");
  }
};

const char *const kAttestationChecks[] = {
    "attestation: the EK certificate chains to the run's CA",
    "attestation: the guest's EK is the key its certificate names",
    "attestation: the AK is a restricted signing key fixed to the TPM",
    "attestation: the AK is bound to the EK: the guest's TPM activated the credential",
    "attestation: the quote over the host's nonce attests the log, which agrees with the machine",
    "attestation: the log sent with the quote is the one the other checks read",
};

TEST_P(RealFirmwareAttest, TheQuoteOverANonceChosenAfterBootAttestsTheLog) {
  Outcome run = Boot("default.json", std::string("--attest ") + GetParam().options);
  if (Unavailable(run)) GTEST_SKIP();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::map<std::string, bool> checks = Checks(run.result);
  for (const auto &[name, ok] : checks) EXPECT_TRUE(ok) << name;
  for (const char *name : kAttestationChecks) EXPECT_EQ(checks.count(name), 1u) << name;
  const nlohmann::json &attestation = run.result["attestation"];
  EXPECT_EQ(attestation["ended"], "verified");
  EXPECT_EQ(attestation["quoted"], "sha256:0,1,2,3,4,5,6,7+sha384:0,1,2,3,4,5,6,7");
  EXPECT_EQ(attestation["findings"], nlohmann::json::array());

  // 32 random bytes, chosen once Linux ran and the credential had come back.
  const std::string nonce = Read(out_ / "attestation" / "nonce");
  EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(attestation["nonce"], nonce);
  const nlohmann::json &times = attestation["times"];
  EXPECT_LT(run.result["stages"]["linux"].get<double>(), times["agent"].get<double>());
  EXPECT_LT(times["credential"].get<double>(), times["ready"].get<double>());
  EXPECT_LE(times["ready"].get<double>(), times["nonce"].get<double>());

  // The TPM quoted that nonce with the AK the host bound.
  const std::string message = Read(out_ / "attestation" / "quote.msg");
  const attest::Attest quoted = attest::ParseAttest(attest::Bytes(message.begin(), message.end()));
  EXPECT_EQ(eventlog::HexBytes(quoted.extra_data), nonce);
  const std::string ak = Read(out_ / "attestation" / "ak.pub");
  EXPECT_EQ(
      attestation["ak"],
      "AK " + eventlog::HexBytes(attest::ReadPublicKey(attest::Bytes(ak.begin(), ak.end())).name));
  EXPECT_EQ(Read(out_ / "attestation" / "eventlog.bin"), Read(out_ / "eventlog.bin"));
  // The one-bank quote a Keylime verifier takes: the same nonce, sha256
  // PCRs 0-9 and 14.
  const std::string agent = Read(out_ / "attestation" / "keylime-quote.msg");
  const attest::Attest agent_quote = attest::ParseAttest(attest::Bytes(agent.begin(), agent.end()));
  EXPECT_EQ(eventlog::HexBytes(agent_quote.extra_data), nonce);
  ASSERT_EQ(agent_quote.selections.size(), 1u);
  EXPECT_EQ(agent_quote.selections[0].hash, eventlog::kAlgSha256);
  EXPECT_EQ(agent_quote.selections[0].pcrs.to_string().substr(256 - 24),
            "000000000100001111111111");
  for (const char *name : {"ek.pem", "ak.pem", "quote.pcrs", "report.txt", "keylime-quote.sig",
                           "keylime-quote.pcrs"}) {
    EXPECT_GT(fs::file_size(out_ / "attestation" / name), 0u) << name;
  }

  test::CommandResult verified = VerifyKept(nonce);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_THAT(verified.output, ::testing::HasSubstr("sha256 and sha384 PCRs 0-7 quoted by " +
                                                    attestation["ak"].get<std::string>()));
  std::string other = nonce;
  other[0] = other[0] == '0' ? '1' : '0';
  test::CommandResult replayed = VerifyKept(other);
  EXPECT_EQ(replayed.status, 1) << replayed.output;
  EXPECT_THAT(replayed.output, ::testing::HasSubstr("it was not made for this request"));
}

INSTANTIATE_TEST_SUITE_P(Paths, RealFirmwareAttest,
                         ::testing::Values(AttestRun{"Application4m", "--firmware 4m"},
                                           AttestRun{"NativeEdk2Debug",
                                                     "--native --firmware edk2-debug"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Test equipment: the agent forges one DIMM's record in the log it sends
// with the quote, the event's digests recomputed so that the event agrees
// with itself. The quote is still the TPM's, for the host's nonce, but its
// PCR digest is not the forged log's, and the machine names the DIMM.
TEST_F(RealFirmware, ADimmForgedInTheAttestedLogIsAFindingThatNamesIt) {
  Outcome run = Boot("default.json", "--attest --attest-forge-dimm 0:1:1");
  if (Unavailable(run)) GTEST_SKIP();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  const nlohmann::json &attestation = run.result["attestation"];
  EXPECT_EQ(attestation["ended"], "findings");
  std::map<std::string, std::vector<std::string>> findings;
  for (const auto &finding : attestation["findings"]) {
    findings[finding["kind"]].push_back(finding["text"]);
  }
  ASSERT_EQ(findings.count("reference"), 1u) << attestation.dump(2);
  EXPECT_THAT(findings["reference"],
              ::testing::Contains(::testing::HasSubstr("socket 0, channel 1, DIMM 1: measurement "
                                                       "differs")));
  for (const std::string &text : findings["reference"]) {
    EXPECT_THAT(text, ::testing::HasSubstr("socket 0, channel 1, DIMM 1: ")) << "no other DIMM";
  }
  EXPECT_EQ(findings["quote-pcrs"].size(), 1u) << attestation.dump(2);
  for (const char *sound : {"quote-signature", "quote-nonce", "quote-form", "attestation-key",
                            "ek-certificate", "digest", "record"}) {
    EXPECT_EQ(findings.count(sound), 0u) << sound << ": " << attestation.dump(2);
  }
  std::map<std::string, bool> checks = Checks(run.result);
  EXPECT_TRUE(checks.at("the driver's events in Linux's log equal the simulator's"));
  EXPECT_TRUE(checks.at(kAttestationChecks[3]));
  EXPECT_FALSE(checks.at(kAttestationChecks[4]));
  EXPECT_FALSE(checks.at(kAttestationChecks[5]));
  // The forged log differs from COM3's in the measurement's byte and the
  // event's two digests only.
  const std::string forged = Read(out_ / "attestation" / "eventlog.bin");
  const std::string genuine = Read(out_ / "eventlog.bin");
  ASSERT_EQ(forged.size(), genuine.size());
  size_t differ = 0;
  for (size_t i = 0; i < forged.size(); i++) differ += forged[i] != genuine[i];
  EXPECT_GT(differ, 60u);
  EXPECT_LE(differ, 1u + 32 + 48);
}

// A cache without the guest's tpm2-tools names the setup step that fetches
// them, before anything starts.
TEST_F(RealFirmware, AttestationWithoutTheGuestsToolsNamesTheSetupStep) {
  const fs::path cache = out_ / "cache";
  fs::create_directories(cache);
  for (const char *file : {"vmlinuz", "busybox"}) {
    fs::create_symlink(FERNCLIFF_SOURCE_DIR "/build/vm-cache/" + std::string(file), cache / file);
  }
  test::CommandResult run = test::RunCommand(kTool + " --attest --cache " + cache.string() +
                                             " --out " + (out_ / "run").string() + " 2>&1");
  Outcome missing{run.status, run.output, {}};
  if (run.output.find("tpm2-tools/tpm2") == std::string::npos && Unavailable(missing)) GTEST_SKIP();
  EXPECT_EQ(run.status, kExitMissing) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr(
                              "tpm2-tools/tpm2 is missing (Debian's tpm2-tools and the libraries "
                              "it needs; scripts/setup fetches them)"));
  EXPECT_FALSE(fs::exists(out_ / "run"));
}

// --out, and with --capture its capture folder, are checked before anything
// starts: what cannot take the outputs is refused with status 2 and left as
// it was.
struct OutCase {
  const char *name;
  // Lays the case out in the folder; returns the tool's options.
  std::function<std::string(const fs::path &folder)> arrange;
  const char *message;
  // What must be as it was afterwards: file -> content.
  std::vector<std::pair<const char *, const char *>> kept;
};

void PrintTo(const OutCase &c, std::ostream *out) { *out << c.name; }

class OutFolder : public RealFirmware, public ::testing::WithParamInterface<OutCase> {};

TEST_P(OutFolder, IsRefusedBeforeAnythingStarts) {
  std::string options = GetParam().arrange(out_);
  if (options.empty()) GTEST_SKIP() << "the case cannot be laid out here";
  test::CommandResult run = test::RunCommand(kTool + " " + options + " 2>&1");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr(GetParam().message));
  for (const auto &[file, content] : GetParam().kept) EXPECT_EQ(Read(out_ / file), content) << file;
  EXPECT_FALSE(fs::exists(out_ / "run")) << "nothing made";
}

std::string Put(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutFolder,
    ::testing::Values(OutCase{"AnExistingFile",
                              [](const fs::path &folder) {
                                return "--out " + Put(folder / "notes.txt", "a user's notes");
                              },
                              "notes.txt: is not a folder",
                              {{"notes.txt", "a user's notes"}}},
                      OutCase{"BelowAFile",
                              [](const fs::path &folder) {
                                return "--out " + Put(folder / "notes.txt", "a user's notes") +
                                       "/run";
                              },
                              "notes.txt is not a folder",
                              {{"notes.txt", "a user's notes"}}},
                      OutCase{"ALinkToNothing",
                              [](const fs::path &folder) {
                                fs::create_symlink(folder / "nowhere", folder / "run-link");
                                return "--out " + (folder / "run-link").string();
                              },
                              "run-link is a link to nothing",
                              {}},
                      OutCase{"ACaptureFolderWithAUsersNotes",
                              [](const fs::path &folder) {
                                Put(folder / "server" / "capture" / "machine.json", "{}");
                                Put(folder / "server" / "capture" / "notes.txt", "rack 4, slot 7");
                                return "--capture --out " + (folder / "server").string();
                              },
                              "capture holds notes.txt, which is no file of a capture",
                              {{"server/capture/notes.txt", "rack 4, slot 7"},
                               {"server/capture/machine.json", "{}"}}},
                      OutCase{"ACaptureFolderWithAFolderInIt",
                              [](const fs::path &folder) {
                                fs::create_directories(folder / "server" / "capture" /
                                                       "syshost.bin");
                                return "--capture --out " + (folder / "server").string();
                              },
                              "capture holds syshost.bin, which is no file of a capture",
                              {}},
                      OutCase{"ACaptureFolderThatIsAFile",
                              [](const fs::path &folder) {
                                Put(folder / "server" / "capture", "not a folder");
                                return "--capture --out " + (folder / "server").string();
                              },
                              "capture is not a folder",
                              {{"server/capture", "not a folder"}}},
                      OutCase{"ACaptureFolderThatIsALink",
                              [](const fs::path &folder) {
                                Put(folder / "elsewhere" / "machine.json", "{}");
                                fs::create_directories(folder / "server");
                                fs::create_directory_symlink(folder / "elsewhere",
                                                             folder / "server" / "capture");
                                return "--capture --out " + (folder / "server").string();
                              },
                              "capture is a link, not a folder",
                              {{"elsewhere/machine.json", "{}"}}},
                      OutCase{"AnAttestationFolderWithAUsersNotes",
                              [](const fs::path &folder) {
                                Put(folder / "server" / "attestation" / "notes.txt", "rack 4");
                                return "--attest --out " + (folder / "server").string();
                              },
                              "attestation holds notes.txt, which is no file of an attestation",
                              {{"server/attestation/notes.txt", "rack 4"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder that cannot be written: a read-only file system of the test's
// own (as root, whom permissions do not stop), or a folder without write
// permission.
TEST_F(RealFirmware, AnOutFolderThatCannotBeWrittenIsRefusedBeforeAnythingStarts) {
  const fs::path folder = out_ / "read-only";
  fs::create_directory(folder);
  if (geteuid() == 0) {
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") !=
        0) {
      GTEST_SKIP() << "no read-only tmpfs can be mounted here: " << std::strerror(errno);
    }
    mounted_ = folder;
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  for (const fs::path &out : {folder, folder / "run"}) {
    SCOPED_TRACE(out.string());
    test::CommandResult run = test::RunCommand(kTool + " --out " + out.string() + " 2>&1");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("cannot be written"));
  }
  if (!mounted_.empty()) return;
  fs::permissions(folder, fs::perms::owner_all);
}

// The children of this process, by pid (every process whose parent it is).
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Read(entry.path() / "stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid()) children.push_back((pid_t)std::stoi(name));
  }
  return children;
}

// SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGPIPE (a closed pipe
// for its progress) each at another phase of a run: the tool stops QEMU,
// swtpm and its helpers, removes its work folder, writes nothing to --out
// and ends by the signal it got. The test adopts
// whatever the tool leaves behind (it is made a subreaper), so a process
// left running shows, and is stopped by its pid.
TEST_F(RealFirmware, ASignalAtAnyPhaseStopsEverythingAndEndsTheToolByIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  struct SignalCase {
    int signal;
    const char *name;
    std::vector<std::string> options;
    const char *phase;  // a progress line of the tool
  };
  const SignalCase cases[] = {
      // A cache of its own, so the firmware image is built, not reused.
      {SIGINT, "SIGINT", {"--native", "--cache", "EMPTY-CACHE"}, "go into a copy of OVMF"},
      {SIGHUP, "SIGHUP", {}, "firmware: the harness runs"},
      {SIGTERM, "SIGTERM", {"--capture"}, "OS: Linux starts"},
      {SIGPIPE, "SIGPIPE", {}, "OS: Linux starts"},  // what a closed pipe for stderr sends
  };
  for (const SignalCase &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tmp = out_ / (std::string("tmp-") + c.name);
    const fs::path out = out_ / (std::string("out-") + c.name);
    const fs::path log = out_ / (std::string("log-") + c.name);
    fs::create_directory(tmp);
    std::vector<std::string> args = {kTool, FERNCLIFF_SOURCE_DIR "/examples/default.json", "--out",
                                     out.string()};
    const fs::path cache = out_ / (std::string("cache-") + c.name);
    for (const std::string &option : c.options) {
      if (option != "EMPTY-CACHE") {
        args.push_back(option);
        continue;
      }
      fs::create_directories(cache);
      for (const char *file : {"vmlinuz", "busybox"}) {
        fs::create_symlink(FERNCLIFF_SOURCE_DIR "/build/vm-cache/" + std::string(file),
                           cache / file);
      }
      args.push_back(cache.string());
    }
    ferncliff::process::SpawnOptions options;
    options.env = {"TMPDIR=" + tmp.string()};
    pid_t tool = ferncliff::process::Spawn(kTool, args, log.string(), options);

    int status = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(ended = ferncliff::process::WaitFor(tool, std::chrono::milliseconds(20), &status)) &&
           Read(log).find(c.phase) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kExitMissing) {
      Outcome missing{kExitMissing, Read(log), {}};
      if (Unavailable(missing)) GTEST_SKIP();
    }
    ASSERT_FALSE(ended) << "the tool ended before " << c.phase << ":\n" << Read(log);
    ASSERT_NE(Read(log).find(c.phase), std::string::npos) << Read(log);

    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(tool, c.signal), 0);
    ended = ferncliff::process::WaitFor(tool, std::chrono::seconds(20), &status);
    if (!ended) {
      ADD_FAILURE() << "the tool did not end within 20 s of " << c.name;
      ferncliff::process::Stop(tool, std::chrono::milliseconds(0));
      continue;
    }
    std::cerr << c.name << " at \"" << c.phase << "\": the tool ended "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()
              << " s after it\n";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << ferncliff::process::ExitText(status) << "\n"
        << Read(log);
    EXPECT_THAT(Read(log),
                ::testing::HasSubstr(std::string(c.name) +
                                     ": QEMU and swtpm stopped, the work folder removed"));
    EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder is left in " << tmp;
    EXPECT_FALSE(fs::exists(out)) << "an interrupted run writes nothing";
    EXPECT_FALSE(fs::exists(cache / "native-firmware")) << "nor a firmware image to the cache";

    // What the tool left behind is this process's now; give the kernel a
    // moment to hand it over, then stop it by pid.
    std::vector<pid_t> left;
    for (int i = 0; i < 50; i++) {
      while (waitpid(-1, &status, WNOHANG) > 0) {
      }
      left = Children();
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_THAT(left, ::testing::IsEmpty()) << "processes left running";
    for (pid_t pid : left) ferncliff::process::Stop(pid, std::chrono::milliseconds(0));
  }
}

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
