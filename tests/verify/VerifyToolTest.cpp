// ferncliff-verify as a security engineer runs it: the outputs of a
// simulated boot checked end to end, damaged logs, the reference events of
// a machine, and bad arguments.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

namespace fs = std::filesystem;
using eventlog::Bytes;
using ::testing::HasSubstr;

const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";
const std::string kBin = std::string(FERNCLIFF_BINARY_DIR) + "/bin/";

using Outcome = test::CommandResult;

// Runs a command, its errors kept with its output.
Outcome Command(const std::string &command) { return test::RunCommand(command + " 2>&1"); }

Outcome Verify(const std::string &arguments) {
  return Command(kBin + "ferncliff-verify " + arguments);
}

class ToolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  std::string Write(const std::string &name, const Bytes &bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return Path(name);
  }
  static Bytes Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The default machine's TCG2 log, as ferncliff-sim writes it.
  std::string DefaultLog(const std::string &extra = "") const {
    const Outcome run =
        Command(kBin + "ferncliff-sim -q --eventlog " + Path("log.bin") + " " + extra);
    EXPECT_EQ(run.status, 0) << run.output;
    return Path("log.bin");
  }

  test::TempFolder folder_{"ferncliff-verify-"};
  const fs::path &dir_ = folder_.path();
};

TEST_F(ToolTest, TheLogPcrsAndMachineFileOfASimulatedMachineAgree) {
  const std::string log = DefaultLog("--pcrs " + Path("pcrs.yaml"));
  Outcome run =
      Verify(log + " --pcrs " + Path("pcrs.yaml") + " --expect " + kExamples + "default.json");

  EXPECT_EQ(run.status, 0) << run.output;
  for (const char *part : {"Driver events: 9", "Machine: 9 driver events expected through TCG2",
                           "PCR values: 2 compared", "Findings: none",
                           "Result: the log is well formed and everything checked agrees"}) {
    EXPECT_THAT(run.output, HasSubstr(part));
  }

  // One PCR of the file changed.
  std::string pcrs;
  for (uint8_t c : Read(Path("pcrs.yaml"))) pcrs.push_back((char)c);
  const size_t at = pcrs.find("    2 : 0x") + 10;
  pcrs[at] = pcrs[at] == '0' ? '1' : '0';
  std::ofstream(Path("pcrs.yaml"), std::ios::trunc) << pcrs;
  run = Verify(log + " --pcrs " + Path("pcrs.yaml"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("PCR 2 of sha256: the log replays to 0x4e7bf7c8"));
}

TEST_F(ToolTest, ExpectNamesTheDimmOfAMachineWithOneMeasurementByteChanged) {
  const std::string log = DefaultLog();
  ASSERT_EQ(
      Command(kBin + "ferncliff-sim " + kExamples + "default.json --dump-records " + dir_.string())
          .status,
      0);
  Bytes syshost = Read(Path("syshost.bin"));
  syshost[2148 + 5] ^= 0x01;  // byte 5 of the measurement record of socket 0, channel 0, DIMM 0
  Write("syshost.bin", syshost);
  std::ofstream(Path("changed.json"))
      << R"({"syshost": "syshost.bin", "memory_map": "memory-map.bin", "ddr_max_ch": 6})";

  EXPECT_EQ(Verify(log + " -q --expect " + kExamples + "raw-records.json").status, 0);
  const Outcome run = Verify(log + " --expect " + Path("changed.json"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("event 1: socket 0, channel 0, DIMM 0: measurement differs"));
  EXPECT_THAT(run.output, HasSubstr("event 1: socket 0, channel 0, DIMM 0: sha384 digest differs"));
  EXPECT_THAT(run.output, HasSubstr("Findings (3):"));
}

// ---------------------------------------------------------------------------
// Damaged logs. The default machine's log: a 69-byte header event, then
// records of 328 bytes (12 header, 2 + 32 sha256, 2 + 48 sha384, 4 size,
// 228 data) at 69, 397, 725, ...

struct DamageCase {
  const char *name;
  std::function<void(Bytes &)> damage;
  const char *fault;  // "event N at byte M: ..." as reported
  size_t shown;       // complete events before the fault
};

std::ostream &operator<<(std::ostream &os, const DamageCase &c) { return os << c.name; }

void Put32(Bytes &log, size_t at, uint32_t value) { std::memcpy(log.data() + at, &value, 4); }

const DamageCase kDamageCases[] = {
    {"Empty", [](Bytes &log) { log.clear(); }, "event 0 at byte 0: the log is empty", 0},
    {"TruncatedInTheHeaderEvent", [](Bytes &log) { log.resize(40); },
     "event 0 at byte 28: event data of 37 bytes runs past the end of the log (8 bytes left)", 0},
    {"TruncatedInAnEvent", [](Bytes &log) { log.resize(725 + 100); },
     "event 3 at byte 821: event data of 228 bytes runs past the end of the log (0 bytes left)", 2},
    {"HeaderEventNotOnPcr0", [](Bytes &log) { Put32(log, 0, 1); },
     "event 0 at byte 0: the header event is for PCR 1", 0},
    {"SpecIdSignature", [](Bytes &log) { log[47] = 'X'; },
     "event 0 at byte 32: the header event is not a Spec ID Event03 event", 0},
    {"SpecIdUintnSize", [](Bytes &log) { log[55] = 3; },
     "event 0 at byte 55: the header event gives uintnSize 3", 0},
    {"DigestSizeWrong", [](Bytes &log) { log[62] = 20; },
     "event 0 at byte 62: the header event gives sha256 a digest size of 20; it has 32", 0},
    {"EventSizePastTheEnd", [](Bytes &log) { Put32(log, 69 + 96, 0xFFFFFFF0); },
     "event 1 at byte 165: event data of 4294967280 bytes runs past the end", 0},
    {"DigestCountNotTheAlgorithms", [](Bytes &log) { Put32(log, 397 + 8, 1); },
     "event 2 at byte 405: the record carries 1 digest; the header event lists 2 algorithms", 1},
    {"DigestOfAnotherAlgorithm", [](Bytes &log) { log[397 + 12 + 34] = 0x0D; },
     "event 2 at byte 443: digest of algorithm sha512 not listed in the header event", 1},
    {"GarbageTail",
     [](Bytes &log) {
       log.insert(log.end(), {1, 2, 3});
     },
     "event 10 at byte 3021: the record ends after 3 of the 12 bytes", 9},
    {"NoActionEventWithADigest",
     [](Bytes &log) {
       eventlog::Event2 event{5, 3, {{0x000B, Bytes(32, 1)}, {0x000C, Bytes(48, 0)}}, {}};
       Bytes record = eventlog::EncodeEvent2(event);
       log.insert(log.end(), record.begin(), record.end());
     },
     "event 10 at byte 3035: EV_NO_ACTION record with a non-zero sha256 digest", 9},
};

class DamagedLog : public ToolTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedLog, ExitsWithTwoNamingTheOffsetAndShowsTheEventsBefore) {
  Bytes log = Read(DefaultLog());
  ASSERT_EQ(log.size(), 3021u);
  GetParam().damage(log);
  const Outcome run = Verify(Write("damaged.bin", log));

  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Malformed: " + std::string(GetParam().fault)));
  const size_t shown = GetParam().shown;
  EXPECT_THAT(run.output,
              HasSubstr("(" + std::to_string(shown) + " complete event" + (shown == 1 ? "" : "s")));
  if (shown > 0)
    EXPECT_THAT(run.output, HasSubstr("\n" + std::string(5, ' ') + std::to_string(shown) + " "));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLog, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, ZeroPaddingAfterTheLastEventIsAllowedAndSaid) {
  Bytes log = Read(DefaultLog());
  log.resize(log.size() + 4096, 0);
  const Outcome run = Verify(Write("padded.bin", log));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("4096 bytes of zero padding follow the last event"));
}

TEST_F(ToolTest, TheTcg12LogReplaysToTheSimulatedSha1Pcr2) {
  ASSERT_EQ(Command(kBin + "ferncliff-sim -q " + kExamples + "tcg2-absent.json --eventlog-tcg12 " +
                    Path("log.bin"))
                .status,
            0);
  ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + "tcg2-absent.json"));
  session.Run();
  const Outcome run = Verify("--json - " + Path("log.bin"));
  EXPECT_EQ(run.status, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["format"], "sha1");
  EXPECT_EQ(report["driver_events"], 2);
  EXPECT_EQ(report["pcrs"]["sha1"]["2"], eventlog::HexBytes(session.tcg12()->Pcr(2)));
  EXPECT_EQ(Verify("-q --format crypto-agile " + Path("log.bin")).status, 2);
}

TEST_F(ToolTest, JsonCarriesTheEventsFindingsAndPcrs) {
  const std::string log = DefaultLog();
  Bytes bytes = Read(log);
  bytes[69 + 12 + 2 + 5] ^= 1;  // event 1's sha256 digest
  const Outcome run = Verify("--json - - < " + Write("changed.bin", bytes));
  EXPECT_EQ(run.status, 1) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["log"], "standard input");
  EXPECT_EQ(report["status"], 1);
  EXPECT_EQ(report["result"], "findings");
  ASSERT_EQ(report["events"].size(), 9u);
  const nlohmann::json &first = report["events"][0];
  EXPECT_EQ(first["number"], 1);
  EXPECT_EQ(first["type_name"], "EV_EFI_SPDM_FIRMWARE_BLOB");
  EXPECT_EQ(first["record"]["identity_c_text"], "PMEM-0000-0001");
  EXPECT_EQ(first["record"]["digest_check"]["sha256"], "mismatch");
  EXPECT_EQ(first["record"]["digest_check"]["sha384"], "match");
  ASSERT_EQ(report["findings"].size(), 1u);
  EXPECT_EQ(report["findings"][0]["kind"], "digest");
  EXPECT_EQ(report["findings"][0]["event"], 1);
  EXPECT_EQ(report["pcrs"]["sha384"].size(), 24u);
  EXPECT_EQ(report["error"], nullptr);
}

TEST_F(ToolTest, ReferencePrintsTheMachinesEventsWithTheirDigests) {
  const Outcome run = Verify("--reference " + kExamples + "default.json");
  ASSERT_EQ(run.status, 0) << run.output;
  const nlohmann::json reference = nlohmann::json::parse(run.output);
  ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + "default.json"));
  session.Run();
  const auto measured = session.Measured();
  ASSERT_EQ(reference["events"].size(), measured.size());
  for (size_t i = 0; i < measured.size(); i++) {
    const nlohmann::json &event = reference["events"][i];
    EXPECT_EQ(event["protocol"], "tcg2");
    EXPECT_EQ(event["socket"], measured[i].socket);
    EXPECT_EQ(event["channel"], measured[i].channel);
    EXPECT_EQ(event["dimm"], measured[i].dimm);
    EXPECT_EQ(event["digests"]["sha256"], measured[i].digests.at("sha256"));
    EXPECT_EQ(event["digests"]["sha384"], measured[i].digests.at("sha384"));
  }
  EXPECT_EQ(reference["tcg2"]["banks"], nlohmann::json::array({"sha256", "sha384"}));
}

struct ArgumentCase {
  const char *name;
  const char *arguments;
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const ArgumentCase &c) { return os << c.name; }

const ArgumentCase kArgumentCases[] = {
    {"UnknownOption", "--colour", "--colour"},
    {"NoSuchLog", "/nonexistent/log.bin", "/nonexistent/log.bin: No such file or directory"},
    {"ReferenceWithALog", "LOG --reference MACHINE", "excludes"},
    {"BadFormat", "LOG --format tpm12", "--format"},
    {"PcrValuesOfAnUnknownBank", "LOG --pcrs PCRS", "line 1: unknown bank \"md5\""},
    {"BadMachineFile", "LOG --expect BADMACHINE", "\"colour\": unknown key"},
};

class BadArguments : public ToolTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(BadArguments, ExitWithTwo) {
  std::string arguments = GetParam().arguments;
  auto replace = [&arguments](const std::string &word, const std::string &with) {
    const size_t at = arguments.find(word);
    if (at != std::string::npos) arguments.replace(at, word.size(), with);
  };
  replace("LOG", DefaultLog());
  replace("BADMACHINE", Path("bad.json"));
  replace("MACHINE", kExamples + "default.json");
  replace("PCRS", Path("pcrs.yaml"));
  std::ofstream(Path("pcrs.yaml")) << "md5:\n  0 : 0x00\n";
  std::ofstream(Path("bad.json")) << R"({"memory": {}, "colour": 1})";

  const Outcome run = Verify(arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, JsonGoesThroughALinkAndADeviceWithoutReplacingThem) {
  const std::string log = DefaultLog();
  std::ofstream(Path("target.json")) << "old";
  fs::create_symlink(Path("target.json"), Path("link.json"));
  ASSERT_EQ(Verify("-q --json " + Path("link.json") + " " + log).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(Path("target.json")))["driver_events"], 9);
  ASSERT_EQ(Verify("-q --json /dev/null " + log).status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(Verify("-q --json " + Path("no-such-folder/out.json") + " " + log).status, 2);
}

TEST_F(ToolTest, QuietPrintsNothing) {
  const Outcome run = Verify("-q " + DefaultLog());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
}

}  // namespace
