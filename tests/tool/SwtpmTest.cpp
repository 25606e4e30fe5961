// Tests of --tpm swtpm: boots whose every extend is mirrored to a real TPM
// 2.0 emulator, which must end with the model's PCR 2 in exactly the
// model's banks; disagreements and emulators that will not start are
// reported as errors; and no emulator process or folder outlives the back
// end. The cases that need swtpm are skipped, with the reason, where it is
// not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "sim/Machine.h"
#include "sim/Tpm.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Swtpm.h"
#include "tests/support/TempFolder.h"

namespace {

using ferncliff::BootSession;
using ferncliff::MachineConfig;
using ferncliff::SwtpmBackend;
using sim::Bytes;

constexpr uint16_t kSha1 = 0x0004, kSha256 = 0x000B, kSha384 = 0x000C, kSha512 = 0x000D;
// The banks the tests probe on the emulator, whether or not the model uses them; the ones left out
// of a model must turn out to be unallocated.
const std::vector<uint16_t> kEmulatorBanks = {kSha1, kSha256, kSha384, kSha512};

std::string Example(const std::string &name) {
  return std::string(FERNCLIFF_SOURCE_DIR) + "/examples/" + name;
}

// Looks through the PATH folders for an executable of this name. An unset PATH is treated as empty
// and finds nothing.
bool InPath(const std::string &program) {
  const char *path = getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave just the helper and the test would carry on. Use it before anything that needs the
// emulator.
#define SKIP_WITHOUT_SWTPM()                                                                \
  if (!InPath("swtpm")) {                                                                   \
    GTEST_SKIP() << "swtpm is not installed (Debian package swtpm): the real-TPM back end " \
                    "cannot run here";                                                      \
  }

// Signal 0 delivers nothing and just checks that the process exists. A child that has ended but
// was not waited for still counts as present, so the back end must reap its emulator to pass.
bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// An empty value also counts as all zero, so callers for whom that matters check the size as well.
bool AllZero(const Bytes &bytes) {
  for (uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

// Checks that the back end left nothing behind once destroyed.
void ExpectCleanedUp(std::unique_ptr<SwtpmBackend> backend) {
  // The process id and folder are read before the reset, since the back end is gone afterwards.
  // Taking the pointer by value makes this function its last owner, so the destructor runs right
  // here.
  pid_t pid = backend->pid();
  std::string folder = backend->folder();
  backend.reset();
  // After a failed start there may be no process to look for. The guard also matters because kill
  // treats 0 and negative numbers as process groups.
  if (pid > 0) EXPECT_TRUE(ProcessGone(pid)) << "swtpm process " << pid << " is still there";
  if (!folder.empty()) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// Turns a thrown runtime_error into text that can be searched. The fallback text makes a missing
// error fail the caller's check with a readable message; other exception types pass through.
std::string ErrorOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const std::runtime_error &error) {
    return error.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// The model's hook: what the back end mirrors.

class RecordingBackend : public ferncliff::Tcg2Backend {
 public:
  // One call of the observer: one digest for one bank. The defaulted comparison lets whole lists
  // be compared with EXPECT_EQ.
  struct Extend {
    uint32_t pcr;
    uint16_t alg;
    Bytes digest;
    bool operator==(const Extend &) const = default;
  };
  void Attach(sim::Tcg2Tpm &tpm) override {
    // The callback holds a pointer to this recorder, so the recorder has to stay alive as long as
    // the TPM may extend.
    tpm.SetExtendObserver([this](uint32_t pcr, uint16_t alg, const Bytes &digest) {
      extends.push_back({pcr, alg, digest});
    });
  }
  // Nothing to check here: the test compares the recorded list itself.
  void Verify(sim::Tcg2Tpm &) override {}
  std::string Name() const override { return "recorder"; }
  std::vector<Extend> extends;
};

TEST(Tcg2ExtendObserver, IsToldOfEveryExtendOfTheLogInOrder) {
  MachineConfig config = ferncliff::LoadMachineFile(Example("default.json"));
  // Declared before the session, so it is destroyed after it and the observer's pointer stays
  // valid.
  RecordingBackend recorder;
  BootSession session(config);
  session.Run(&recorder);

  std::vector<RecordingBackend::Extend> logged;
  // Flattens the log to one entry per digest, in the form the observer reports. An event with
  // sha256 and sha384 digests gives two neighbouring entries with the same PCR, so the comparison
  // covers bank order as well as event order.
  for (const eventlog::Event2 &event : session.tcg2()->DecodedLog().events) {
    for (const eventlog::DigestValue &digest : event.digests) {
      logged.push_back({event.pcr, digest.alg, digest.digest});
    }
  }
  // Two empty lists would be equal, so the boot must have logged something first.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(recorder.extends, logged);
}

// ---------------------------------------------------------------------------
// Boots on the emulator.

struct BankCase {
  const char *name;
  std::vector<const char *> banks;
};

// GoogleTest finds this by overload and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const BankCase &c, std::ostream *out) { *out << c.name; }

class SwtpmBankTest : public ::testing::TestWithParam<BankCase> {};

// The default machine with the case's banks, read from a machine file as
// the tool reads it.
MachineConfig DefaultMachineWithBanks(test::TempFolder &folder,
                                      const std::vector<const char *> &banks) {
  std::ifstream in(Example("default.json"));
  nlohmann::json machine = nlohmann::json::parse(in);
  // Just the bank list is replaced; the rest stays as shipped. Going through a written file means
  // the names are translated to algorithm identifiers by the tool's own loader.
  machine["tpm"]["tcg2"]["banks"] = banks;
  return ferncliff::LoadMachineFile(folder.Write("banks.json", machine.dump()));
}

// Boots with the emulator attached, then reads its PCRs directly and compares them with the model.
// The back end is declared outside the inner block so that the session, whose TPM calls into it,
// is gone before the back end is destroyed.
TEST_P(SwtpmBankTest, EmulatorEndsWithTheModelsPcr2InExactlyTheModelsBanks) {
  SKIP_WITHOUT_SWTPM();
  test::TempFolder folder("swtpm-test-");
  MachineConfig config = DefaultMachineWithBanks(folder, GetParam().banks);
  std::unique_ptr<SwtpmBackend> backend = ferncliff::MakeSwtpmBackend();
  {
    BootSession session(config);
    ASSERT_NO_THROW(session.Run(backend.get()));
    sim::Tcg2Tpm &tpm = *session.tcg2();
    ASSERT_EQ(tpm.Banks(), config.tcg2.banks);

    size_t logged = 0;
    // The back end counts extends per bank, so the expected number is the sum of digests and not
    // of events: one event in four banks counts four times.
    for (const eventlog::Event2 &event : tpm.DecodedLog().events) logged += event.digests.size();
    EXPECT_GT(logged, 0u);
    EXPECT_EQ(backend->extends(), logged);
    // Goes through the four known banks rather than the model's list, so that a bank the emulator
    // has allocated in excess is found too.
    for (uint16_t alg : kEmulatorBanks) {
      bool wanted = std::count(tpm.Banks().begin(), tpm.Banks().end(), alg) != 0;
      if (wanted) {
        Bytes pcr = backend->ReadPcr(alg, 2);
        EXPECT_EQ(pcr, tpm.Pcr(alg, 2)) << eventlog::FindAlgorithm(alg)->name;
        EXPECT_FALSE(AllZero(pcr)) << eventlog::FindAlgorithm(alg)->name;
        EXPECT_TRUE(AllZero(backend->ReadPcr(alg, 3))) << "only PCR 2 is measured";
      } else {
        EXPECT_THROW(backend->ReadPcr(alg, 2), std::runtime_error)
            << eventlog::FindAlgorithm(alg)->name << " is allocated but not in the model";
      }
    }
    // The name must carry a version starting with a digit and without spaces, followed by the kind
    // of connection.
    EXPECT_TRUE(
        std::regex_match(backend->Name(), std::regex(R"(swtpm [0-9][^ ]* \(UNIX socket\))")))
        << backend->Name();
    // The emulator is still running after the boot. This gives the clean-up check its meaning: the
    // process disappears because the back end is destroyed, not because it had already ended.
    EXPECT_FALSE(ProcessGone(backend->pid()));
  }
  ExpectCleanedUp(std::move(backend));
}

// The last case lists sha512 before sha1, so the order of banks in the machine file must not
// matter.
INSTANTIATE_TEST_SUITE_P(
    Banks, SwtpmBankTest,
    ::testing::Values(BankCase{"DefaultSha256AndSha384", {"sha256", "sha384"}},
                      BankCase{"Sha256Alone", {"sha256"}}, BankCase{"Sha1Alone", {"sha1"}},
                      BankCase{"AllFourBanks", {"sha1", "sha256", "sha384", "sha512"}},
                      BankCase{"BanksOutOfTheEmulatorsOrder", {"sha512", "sha1"}}),
    [](const ::testing::TestParamInfo<BankCase> &info) { return std::string(info.param.name); });

TEST(Swtpm, FailingTcg2LeavesTheEmulatorsPcr2AtZeroAndVerifies) {
  SKIP_WITHOUT_SWTPM();
  MachineConfig config = ferncliff::LoadMachineFile(Example("tcg2-failing.json"));
  // Makes sure the example still sets a failure status; with a working TCG2 the zero checks below
  // would be testing something else.
  ASSERT_TRUE(config.tcg2.fail_status.has_value());
  std::unique_ptr<SwtpmBackend> backend = ferncliff::MakeSwtpmBackend();
  {
    BootSession session(config);
    ASSERT_NO_THROW(session.Run(backend.get()));
    // The failing protocol extends nothing, so nothing is mirrored. Model, log and emulator then
    // agree on a zero PCR 2, and the run passes its verification.
    EXPECT_EQ(backend->extends(), 0u);
    for (uint16_t alg : config.tcg2.banks) {
      Bytes pcr = backend->ReadPcr(alg, 2);
      // The size is checked first because AllZero accepts an empty value.
      EXPECT_EQ(pcr.size(), eventlog::FindAlgorithm(alg)->digest_size);
      EXPECT_TRUE(AllZero(pcr)) << eventlog::HexBytes(pcr);
    }
  }
  ExpectCleanedUp(std::move(backend));
}

// Starts the emulator, then unhooks the model, as if every extend had been
// lost on the way.
class LosingBackend : public ferncliff::Tcg2Backend {
 public:
  // Borrows the real back end; the test keeps ownership and must keep it alive longer than this
  // wrapper.
  explicit LosingBackend(SwtpmBackend &swtpm) : swtpm_(swtpm) {}
  void Attach(sim::Tcg2Tpm &tpm) override {
    swtpm_.Attach(tpm);
    // Must follow the real Attach, which installs the observer. Clearing it beforehand would lose
    // nothing.
    tpm.SetExtendObserver(nullptr);
  }
  void Verify(sim::Tcg2Tpm &tpm) override { swtpm_.Verify(tpm); }
  std::string Name() const override { return swtpm_.Name(); }

 private:
  SwtpmBackend &swtpm_;
};

// With the observer removed, the emulator's PCR 2 stays at 64 hex zeros while the model and its
// log move on together. The error must show the three values, so a reader can tell which side is
// wrong.
TEST(Swtpm, EmulatorThatMissedTheExtendsFailsTheBootNamingBankAndValues) {
  SKIP_WITHOUT_SWTPM();
  MachineConfig config = ferncliff::LoadMachineFile(Example("default.json"));
  std::unique_ptr<SwtpmBackend> backend = ferncliff::MakeSwtpmBackend();
  LosingBackend losing(*backend);
  std::string error;
  std::string model_pcr;
  {
    BootSession session(config);
    error = ErrorOf([&] { session.Run(&losing); });
    // The session is still usable after Run has thrown, so the model's value is read here, before
    // the block ends and takes the TPM with it.
    model_pcr = eventlog::HexBytes(session.tcg2()->Pcr(kSha256, 2));
  }
  EXPECT_NE(error.find("PCR 2 of the sha256 bank"), std::string::npos) << error;
  EXPECT_NE(error.find("the emulator holds " + std::string(64, '0')), std::string::npos) << error;
  EXPECT_NE(error.find("the model " + model_pcr), std::string::npos) << error;
  EXPECT_NE(error.find("the log replays to " + model_pcr), std::string::npos) << error;
  ExpectCleanedUp(std::move(backend));
}

// An EFI_TCG2_EVENT for PCR 2 with a few bytes of event data.
Bytes Tcg2Event() {
  // EFI_TCG2_EVENT already includes one byte of event data, hence one off and four on. The filler
  // fills the whole buffer, and the header fields are then written over its start.
  Bytes event(sizeof(EFI_TCG2_EVENT) - 1 + 4, 0xA5);
  auto *header = reinterpret_cast<EFI_TCG2_EVENT *>(event.data());
  // Size covers the complete structure including this field, not just the event data.
  header->Size = (UINT32)event.size();
  header->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  header->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  header->Header.PCRIndex = 2;
  header->Header.EventType = 0x80000001;
  return event;
}

// Verification compares three values: the emulator's PCR, the model's PCR and the replayed log.
// Here the first two agree, so the log is the one thing that can make it fail.
TEST(Swtpm, ExtendMissingFromTheLogFailsVerifyEvenWhenTheModelAgrees) {
  SKIP_WITHOUT_SWTPM();
  sim::Machine machine;
  sim::Tcg2Tpm::Options options;
  options.banks = {kSha256};
  // Room for the header event only: the measurement is extended, but its
  // record is lost.
  options.log_capacity = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor(options.banks)).size();
  sim::Tcg2Tpm tpm(options);
  std::unique_ptr<SwtpmBackend> backend = ferncliff::MakeSwtpmBackend();
  // Attached before the measurement, because extends made earlier would not reach the emulator.
  backend->Attach(tpm);

  Bytes data = {1, 2, 3};
  Bytes event = Tcg2Event();
  // EFI_VOLUME_FULL means that the extend took place but the log had no room for the record, which
  // is the state this test needs.
  ASSERT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), 0,
                                               (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(),
                                               data.size(), (EFI_TCG2_EVENT *)event.data()),
            EFI_VOLUME_FULL);
  // Confirms that the emulator received the extend, so the error below can come from the log
  // alone.
  ASSERT_EQ(backend->ReadPcr(kSha256, 2), tpm.Pcr(kSha256, 2));

  std::string error = ErrorOf([&] { backend->Verify(tpm); });
  EXPECT_NE(error.find("PCR 2 of the sha256 bank differs"), std::string::npos) << error;
  // A log without a PCR 2 record replays to the reset value: 32 zero bytes, or 64 hex digits.
  EXPECT_NE(error.find("the log replays to " + std::string(64, '0')), std::string::npos) << error;
  ExpectCleanedUp(std::move(backend));
}

TEST(Swtpm, BankTheEmulatorLacksIsRefusedByName) {
  SKIP_WITHOUT_SWTPM();
  sim::Machine machine;
  sim::Tcg2Tpm::Options options;
  options.banks = {kSha256, 0x0012};  // sm3_256: the model computes it, libtpms has no such bank
  sim::Tcg2Tpm tpm(options);
  std::unique_ptr<SwtpmBackend> backend = ferncliff::MakeSwtpmBackend();
  // The refusal comes from Attach, before a boot could run on a missing bank. Clean-up is still
  // checked, since the emulator may have been started to learn its banks.
  std::string error = ErrorOf([&] { backend->Attach(tpm); });
  EXPECT_NE(error.find("the emulator has no sm3_256 bank (it has "), std::string::npos) << error;
  ExpectCleanedUp(std::move(backend));
}

// ---------------------------------------------------------------------------
// Emulators that cannot be used.

struct StartCase {
  const char *name;
  // The program to run; "SCRIPT" stands for a script written by the test.
  std::string program;
  // If this is not empty, it is written to a file and run, and the program field is ignored.
  std::string script;
  // A regular expression searched for in the error, which is why parentheses are escaped in the
  // cases. Script cases leave the start open because the path of the temporary folder varies.
  std::string message;
};

void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }

class SwtpmStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(SwtpmStartTest, AttachFailsWithAClearMessageAndLeavesNothingBehind) {
  const StartCase &c = GetParam();
  test::TempFolder folder("swtpm-test-");
  ferncliff::SwtpmOptions options;
  options.program = c.script.empty() ? c.program : folder.Write("fake-swtpm", c.script, true);
  // Kept short so the silent case ends quickly. The expected message repeats the 200 ms, so change
  // the two together.
  options.start_timeout_ms = 200;
  auto backend = std::make_unique<SwtpmBackend>(options);
  sim::Tcg2Tpm tpm;
  // No boot is needed: Attach alone must start the emulator and report why it could not.
  std::string error = ErrorOf([&] { backend->Attach(tpm); });
  EXPECT_TRUE(std::regex_search(error, std::regex(c.message))) << error;
  ExpectCleanedUp(std::move(backend));
}

// The script answers --version, so the wait is for the emulator itself.
const char *kSilentEmulator =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'TPM emulator version 0.0'; exit 0; fi\n"
    "PATH=/usr/bin:/bin exec sleep 60\n";
// Fails on whatever arguments it gets. The expected message must carry both the exit status and
// the line written to standard error.
const char *kCrashingEmulator =
    "#!/bin/sh\n"
    "echo 'swtpm: cannot open the state' >&2\n"
    "exit 3\n";

// The cases cover a name not found in PATH, a path that does not exist, a program that ends at
// once and one that stays silent. The silent script uses exec, so the sleep takes over the
// script's process id and ending that process leaves no child behind.
INSTANTIATE_TEST_SUITE_P(
    Failures, SwtpmStartTest,
    ::testing::Values(
        StartCase{"NotInPath", "ferncliff-no-such-emulator", "",
                  "^swtpm: ferncliff-no-such-emulator is not in PATH \\(it comes with the Debian "
                  "package swtpm\\)$"},
        StartCase{"MissingFile", "/nonexistent/swtpm", "",
                  "^swtpm: cannot start /nonexistent/swtpm: No such file or directory$"},
        StartCase{"ExitsAtOnce", "", kCrashingEmulator,
                  "fake-swtpm exited with status 3 before it answered: swtpm: cannot open the "
                  "state$"},
        StartCase{"NeverAnswers", "", kSilentEmulator,
                  "fake-swtpm did not answer on its control channel within 200 ms$"}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An emulator that stops answering, and a tool ended while one runs.

TEST(Swtpm, EmulatorThatStopsAnsweringEndsTheRunWithinTheCommandBound) {
  SKIP_WITHOUT_SWTPM();
  ferncliff::SwtpmOptions options;
  options.command_timeout_ms = 300;
  auto backend = std::make_unique<SwtpmBackend>(options);
  MachineConfig config = ferncliff::LoadMachineFile(Example("default.json"));
  std::string error;
  {
    BootSession session(config);
    // Stopped once attached: every extend of the boot meets a silent TPM.
    error = ErrorOf([&] {
      // SIGSTOP leaves the process and its socket in place but keeps it from answering, so just
      // the command timeout can end the wait.
      session.Run(backend.get(), [&](sim::Machine &) { kill(backend->pid(), SIGSTOP); });
    });
  }
  EXPECT_EQ(error, "swtpm: the emulator did not answer TPM2_PCR_Extend within 300 ms");
  // A stopped process does not act on SIGTERM until it is continued, so it is resumed before the
  // clean-up check.
  kill(backend->pid(), SIGCONT);
  ExpectCleanedUp(std::move(backend));
}

TEST(Swtpm, ToolEndedBySignalRemovesTheEmulatorsFolder) {
  SKIP_WITHOUT_SWTPM();
  test::TempFolder temporary("swtpm-signal-");
  std::string dir = temporary.Write("probe", "");
  // The probe file is written just to learn the folder's path, which is its parent.
  dir = std::filesystem::path(dir).parent_path().string();
  std::string machine = temporary.Write("machine.json", R"({"memory": {}})");
  // The tool cannot finish: after the boot, with the emulator still
  // running, it waits to write its report into a pipe nobody reads. (A
  // boot alone ends too soon to be caught reliably.)
  const std::string pipe = dir + "/report.pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Both signals use the same folder. The last check of the first round, that no emulator folder
  // is left, is also what the second round relies on when it waits for a new one.
  for (int ending : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(ending);
    pid_t pid = fork();
    if (pid == 0) {
      // Set in the child alone, so the tool puts its emulator folder where this test looks for it
      // and the test process keeps its own environment.
      setenv("TMPDIR", dir.c_str(), 1);
      std::string tool = std::string(FERNCLIFF_BINARY_DIR) + "/bin/ferncliff-sim";
      execl(tool.c_str(), tool.c_str(), machine.c_str(), "--tpm", "swtpm", "--json", pipe.c_str(),
            "-q", (char *)nullptr);
      // Reached if exec fails. Leaving with _exit keeps the child from running the rest of the
      // test or flushing the parent's buffered output a second time.
      _exit(127);
    }
    // Waits until the emulator's folder exists, then ends the tool.
    auto swtpm_folders = [&dir] {
      int found = 0;
      for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        // rfind with position 0 tests for the prefix alone, and the boolean result adds 1 for a
        // match.
        found += entry.path().filename().string().rfind("ferncliff-swtpm-", 0) == 0;
      }
      return found;
    };
    // Polls every 10 ms for at most 500 rounds, about 5 seconds, so a tool that fails to start
    // ends in the ASSERT below instead of a hang.
    for (int i = 0; i < 500 && swtpm_folders() == 0; i++) usleep(10000);
    ASSERT_EQ(swtpm_folders(), 1);
    usleep(100000);
    kill(pid, ending);
    int status = 0;
    // Waiting for the tool to end comes before counting folders; otherwise the count could race
    // with its clean-up.
    waitpid(pid, &status, 0);
    // The tool has to die of the signal itself. A normal exit after cleaning up would hide from
    // its parent that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending) << status;
    EXPECT_EQ(swtpm_folders(), 0);
  }
}

}  // namespace
