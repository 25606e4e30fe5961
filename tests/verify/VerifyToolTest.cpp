// ferncliff-verify as a security engineer runs it: the outputs of a
// simulated boot checked end to end, damaged logs, the reference events of
// a machine, and bad arguments.
#include <gmock/gmock.h>
#include <sys/stat.h>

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
#include "eventlog/PcrValues.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

namespace fs = std::filesystem;
using eventlog::Bytes;
using ::testing::HasSubstr;

// The trailing slash of both folders lets a test append a file name directly, as in kExamples +
// "default.json". The folders themselves come from macros the build defines.
const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";
const std::string kBin = std::string(FERNCLIFF_BINARY_DIR) + "/bin/";

using Outcome = test::CommandResult;

// Runs a command, its errors kept with its output.
Outcome Command(const std::string &command) { return test::RunCommand(command + " 2>&1"); }

// The arguments become part of one shell command line, which is why tests can pass '' for an empty
// name or redirect a file into standard input with <. They must therefore be quoted as a shell
// expects.
Outcome Verify(const std::string &arguments) {
  return Command(kBin + "ferncliff-verify " + arguments);
}

// Gives each test a temporary folder of its own, so that tests can reuse plain names such as
// log.bin without meeting each other's files. The helpers return full paths, ready to be placed on
// a command line.
class ToolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  std::string Write(const std::string &name, const Bytes &bytes) const {
    // The stream is a temporary: it is closed at the end of this statement, so the bytes are in
    // the file before the path is returned and a tool opens it.
    std::ofstream(Path(name), std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return Path(name);
  }
  static Bytes Read(const std::string &path) {
    // A file that cannot be opened gives empty Bytes and no error. A test that depends on fixed
    // offsets has to check the size first, as DamagedLog does.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The default machine's TCG2 log, as ferncliff-sim writes it.
  std::string DefaultLog(const std::string &extra = "") const {
    const Outcome run =
        Command(kBin + "ferncliff-sim -q --eventlog " + Path("log.bin") + " " + extra);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed run
    // the path is still returned and the test goes on.
    EXPECT_EQ(run.status, 0) << run.output;
    return Path("log.bin");
  }

  // Must stay declared before dir_, which is bound to this object's path: members are initialised
  // in the order of their declaration.
  test::TempFolder folder_{"ferncliff-verify-"};
  const fs::path &dir_ = folder_.path();
};

// Ties the simulator's three outputs together: its log, its PCR file and the machine file have to
// agree, and then one changed PCR digit has to be noticed.
TEST_F(ToolTest, TheLogPcrsAndMachineFileOfASimulatedMachineAgree) {
  const std::string log = DefaultLog("--pcrs " + Path("pcrs.yaml"));
  Outcome run =
      Verify(log + " --pcrs " + Path("pcrs.yaml") + " --expect " + kExamples + "default.json");

  EXPECT_EQ(run.status, 0) << run.output;
  // Each part is a separate line of the report. The two counts of 8 are the PCR values compared in
  // the sha256 and sha384 banks; a run that compared nothing would not print them.
  for (const char *part : {"Driver events: 9", "Machine: 9 driver events expected through TCG2",
                           "PCR values compared: sha256 8, sha384 8", "Findings: none",
                           "Result: the log is well formed and everything checked agrees"}) {
    EXPECT_THAT(run.output, HasSubstr(part));
  }

  // One PCR of the file changed.
  std::string pcrs;
  for (uint8_t c : Read(Path("pcrs.yaml"))) pcrs.push_back((char)c);
  // The search text is 10 characters long (four spaces, the index, " : " and "0x"), so adding 10
  // lands on the first digit of PCR 2. The first match belongs to the first bank in the file,
  // sha256, as the message below says.
  const size_t at = pcrs.find("    2 : 0x") + 10;
  // A 0 becomes 1 and any other digit becomes 0, so the value changes whatever it was. Here the
  // log replays to 0x4e7bf7c8..., so the leading 4 turns into 0.
  pcrs[at] = pcrs[at] == '0' ? '1' : '0';
  std::ofstream(Path("pcrs.yaml"), std::ios::trunc) << pcrs;
  // Without --expect this time: the finding comes from comparing PCR values alone.
  run = Verify(log + " --pcrs " + Path("pcrs.yaml"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("PCR 2 of sha256: the log replays to 0x4e7bf7c8"));
}

// Changes the machine's description and leaves the log alone, then checks that --expect names the
// right event and DIMM and counts the findings.
TEST_F(ToolTest, ExpectNamesTheDimmOfAMachineWithOneMeasurementByteChanged) {
  const std::string log = DefaultLog();
  // Writes the machine's raw records into the test's folder. ASSERT, since the lines below index
  // into syshost.bin.
  ASSERT_EQ(
      Command(kBin + "ferncliff-sim " + kExamples + "default.json --dump-records " + dir_.string())
          .status,
      0);
  Bytes syshost = Read(Path("syshost.bin"));
  // XOR flips one bit, so the byte differs from the old one whatever its value; a plain assignment
  // could happen to write the same value.
  syshost[2148 + 5] ^= 0x01;  // byte 5 of the measurement record of socket 0, channel 0, DIMM 0
  Write("syshost.bin", syshost);
  // Names the records without a folder: they lie beside this machine file, where the dump above
  // put them.
  std::ofstream(Path("changed.json"))
      << R"({"syshost": "syshost.bin", "memory_map": "memory-map.bin", "ddr_max_ch": 6})";

  // The control: the unchanged records of the examples agree with the same log, so the findings of
  // the next run are due to the flipped bit.
  EXPECT_EQ(Verify(log + " -q --expect " + kExamples + "raw-records.json").status, 0);
  const Outcome run = Verify(log + " --expect " + Path("changed.json"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("event 1: socket 0, channel 0, DIMM 0: measurement differs"));
  EXPECT_THAT(run.output, HasSubstr("event 1: socket 0, channel 0, DIMM 0: sha384 digest differs"));
  // One changed bit gives three findings: the measurement, and its digest in each of the log's two
  // banks.
  EXPECT_THAT(run.output, HasSubstr("Findings (3):"));
}

// ---------------------------------------------------------------------------
// Damaged logs. The default machine's log: a 69-byte header event, then
// records of 328 bytes (12 header, 2 + 32 sha256, 2 + 48 sha384, 4 size,
// 228 data) at 69, 397, 725, ...

struct DamageCase {
  // One way to break a sound log and the report it must give. The damage works in place on a fresh
  // copy of the default log, so cases cannot affect each other.
  const char *name;
  std::function<void(Bytes &)> damage;
  // Matched as a substring, so a case may stop early, as EventSizePastTheEnd does before the count
  // of bytes left.
  const char *fault;  // "event N at byte M: ..." as reported
  // The header event is number 0 and is not counted: damage in event 3 leaves 2 shown.
  size_t shown;       // complete events before the fault
};

// GoogleTest prints parameters through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream &operator<<(std::ostream &os, const DamageCase &c) { return os << c.name; }

// Overwrites four bytes in the host's byte order, which matches the log's on a little-endian
// machine. memcpy is used because offsets such as 397 + 8 = 405 are not aligned. The caller keeps
// at + 4 within the log.
void Put32(Bytes &log, size_t at, uint32_t value) { std::memcpy(log.data() + at, &value, 4); }

// Offsets follow from the layout above. The header event has 32 bytes before its data, the size
// field at 28, so a cut at 40 leaves 8 of the 37 data bytes. Event 3 starts at 725 and its size
// field at 725 + 96 = 821; a cut at 825 falls right after that field and leaves 0 data bytes. In
// event 2 the second digest's algorithm stands at 397 + 12 + 34 = 443, and writing 0x0D there
// turns sha384 into sha512.
const DamageCase kDamageCases[] = {
    {"Empty", [](Bytes &log) { log.clear(); }, "event 0 at byte 0: the log is empty", 0},
    {"TruncatedInTheHeaderEvent", [](Bytes &log) { log.resize(40); },
     "event 0 at byte 28: event data of 37 bytes runs past the end of the log (8 bytes left)", 0},
    {"TruncatedInAnEvent", [](Bytes &log) { log.resize(725 + 100); },
     "event 3 at byte 821: event data of 228 bytes runs past the end of the log (0 bytes left)", 2},
    {"HeaderEventNotOnPcr0", [](Bytes &log) { Put32(log, 0, 2); },
     "event 0 at byte 0: the header event is for PCR 2", 0},
    {"SpecIdSignature", [](Bytes &log) { log[47] = 'X'; },
     "event 0 at byte 32: the header event is not a Spec ID Event03 event", 0},
    {"SpecIdUintnSize", [](Bytes &log) { log[55] = 3; },
     "event 0 at byte 55: the header event gives uintnSize 3", 0},
    {"DigestSizeWrong", [](Bytes &log) { log[62] = 20; },
     "event 0 at byte 62: the header event gives sha256 a digest size of 20; it has 32", 0},
    {"EventSizePastTheEnd", [](Bytes &log) { Put32(log, 69 + 96, 0xFFFFFFF0); },
     "event 1 at byte 165: event data of 4294967280 bytes runs past the end", 0},
    {"MoreDigestsThanAlgorithms", [](Bytes &log) { Put32(log, 397 + 8, 3); },
     "event 2 at byte 405: the record carries 3 digests; the header event lists only 2 "
     "algorithms",
     1},
    {"DigestOfAnotherAlgorithm", [](Bytes &log) { log[397 + 12 + 34] = 0x0D; },
     "event 2 at byte 443: digest of algorithm sha512 not listed in the header event", 1},
    {"GarbageTail",
     [](Bytes &log) {
       // Three bytes cannot hold the 12 that begin a record. They are not zero, so they do not
       // pass as padding, and the fault is placed where a tenth record would start.
       log.insert(log.end(), {1, 2, 3});
     },
     "event 10 at byte 3021: the record ends after 3 of the 12 bytes", 9},
    {"NoActionEventWithADigest",
     [](Bytes &log) {
       // A record of type 3 whose sha256 digest is filled with ones and whose sha384 digest is
       // zero, so that just one bank is at fault. Appended at 3021, its first digest starts after
       // 12 bytes and a 2-byte algorithm: 3035.
       eventlog::Event2 event{5, 3, {{0x000B, Bytes(32, 1)}, {0x000C, Bytes(48, 0)}}, {}};
       Bytes record = eventlog::EncodeEvent2(event);
       log.insert(log.end(), record.begin(), record.end());
     },
     "event 10 at byte 3035: EV_NO_ACTION record with a non-zero sha256 digest", 9},
};

// ToolTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class DamagedLog : public ToolTest, public ::testing::WithParamInterface<DamageCase> {};

// Damage must end in exit status 2, not in the 1 of a finding, and must not hide the events
// decoded before the fault.
TEST_P(DamagedLog, ExitsWithTwoNamingTheOffsetAndShowsTheEventsBefore) {
  Bytes log = Read(DefaultLog());
  // 69 + 9 * 328 = 3021. The cases write at fixed offsets, so a log of another size has to stop
  // the test before the damage is done.
  ASSERT_EQ(log.size(), 3021u);
  GetParam().damage(log);
  const Outcome run = Verify(Write("damaged.bin", log));

  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Malformed: " + std::string(GetParam().fault)));
  const size_t shown = GetParam().shown;
  EXPECT_THAT(run.output,
              HasSubstr("(" + std::to_string(shown) + " complete event" + (shown == 1 ? "" : "s")));
  // The last complete event must have its own line in the listing, its number set after five
  // spaces. With none complete there is no such line to look for.
  if (shown > 0)
    EXPECT_THAT(run.output, HasSubstr("\n" + std::string(5, ' ') + std::to_string(shown) + " "));
}

// The case name becomes part of the test's name, so names must be unique and hold letters, digits
// and underscores alone.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedLog, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Crafted logs and PCR files, as an attacker or a failed command leaves
// them: a verdict of agreement must rest on what was compared.

// The default machine's log with a firmware's own events around the
// driver's: a separator on each of PCRs 0 to 7, a boot application on
// PCR 4.
Bytes FirmwareLikeLog(const Bytes &driver_log) {
  eventlog::CryptoAgileLog log = eventlog::DecodeCryptoAgileLog(driver_log);
  // Builds an event whose digests are those of its data, one for each algorithm the header lists
  // and in the header's order, so the record fits the log it joins.
  auto event = [&](uint32_t pcr, uint32_t type, const Bytes &data) {
    eventlog::Event2 e{pcr, type, {}, data};
    for (const eventlog::AlgorithmSize &alg : log.spec_id.algorithms) {
      e.digests.push_back({alg.id, eventlog::Hash(alg.id, data.data(), data.size())});
    }
    return e;
  };
  // For the default log this makes 1 + 9 + 8 = 18 events, with the driver's nine kept unchanged
  // and in order between the firmware's.
  std::vector<eventlog::Event2> events;
  events.push_back(event(4, 0x80000003, Bytes(40, 0xA4)));  // EV_EFI_BOOT_SERVICES_APPLICATION
  events.insert(events.end(), log.events.begin(), log.events.end());
  for (uint32_t pcr = 0; pcr < 8; pcr++) events.push_back(event(pcr, 4, Bytes(4, 0)));
  // The header event is encoded again from the decoded one and has to come first, since it lists
  // the algorithms the records use.
  Bytes out = eventlog::EncodeSpecIdEvent(log.spec_id);
  for (const eventlog::Event2 &e : events) {
    const Bytes record = eventlog::EncodeEvent2(e);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// The log made again with only the records `keep` keeps, and the header's
// algorithms given by `banks` (identifier and digest size; empty: as they
// were), each record's digests then taken from the first one's bytes.
Bytes Edited(const Bytes &bytes, const std::function<bool(const eventlog::Event2 &)> &keep,
             const std::vector<eventlog::AlgorithmSize> &banks = {}) {
  eventlog::CryptoAgileLog log = eventlog::DecodeCryptoAgileLog(bytes);
  // Replacing the list changes the header event written next; the loop below then gives each kept
  // record digests for the same list, so header and records stay consistent.
  if (!banks.empty()) log.spec_id.algorithms = banks;
  Bytes out = eventlog::EncodeSpecIdEvent(log.spec_id);
  for (eventlog::Event2 &event : log.events) {
    if (!keep(event)) continue;
    if (!banks.empty()) {
      // A copy, because the next line clears the vector it comes from.
      const Bytes first = event.digests[0].digest;
      event.digests.clear();
      for (const eventlog::AlgorithmSize &alg : banks) {
        Bytes digest = first;
        // An algorithm the library does not know keeps the first digest's bytes, cut or filled
        // with 0x5A to the listed size. For {0x1234, 32} on a log whose first bank is sha256 the
        // 32 bytes stay as they are.
        digest.resize(alg.digest_size, 0x5A);
        // A known algorithm gets a real digest instead. The data size tells the records apart: 228
        // bytes for the driver's, 40 and 4 for the events FirmwareLikeLog adds.
        if (eventlog::FindAlgorithm(alg.id)) {
          // A driver record's digest is its measurement's; the others' their data's.
          digest = event.data.size() == 228
                       ? eventlog::Hash(alg.id, event.data.data() + 128, 96)
                       : eventlog::Hash(alg.id, event.data.data(), event.data.size());
        }
        event.digests.push_back({alg.id, digest});
      }
    }
    const Bytes record = eventlog::EncodeEvent2(event);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// A header event listing `count` algorithms, and three PCR 0 events with
// a digest of each.
Bytes ManyAlgorithms(uint32_t count) {
  eventlog::SpecIdEvent spec_id;
  spec_id.algorithms.push_back({eventlog::kAlgSha256, 32});
  // Identifiers run from 0x101 upwards. The 65000 used below ends at 0x100 + 64999 = 65255, which
  // still fits 16 bits; a count above 65280 would wrap around.
  for (uint32_t i = 1; i < count; i++) spec_id.algorithms.push_back({(uint16_t)(0x100 + i), 1});
  Bytes out = eventlog::EncodeSpecIdEvent(spec_id);
  for (int n = 0; n < 3; n++) {
    const Bytes data(4, (uint8_t)n);
    eventlog::Event2 event{0, 1, {}, data};  // EV_POST_CODE
    event.digests.push_back(
        {eventlog::kAlgSha256, eventlog::Hash(eventlog::kAlgSha256, data.data(), data.size())});
    // One byte for each made-up algorithm, as the header lists it. Each record must carry these in
    // the header's order after the sha256 digest.
    for (uint32_t i = 1; i < count; i++) event.digests.push_back({(uint16_t)(0x100 + i), {7}});
    const Bytes record = eventlog::EncodeEvent2(event);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// One run of the tool on a log made from the firmware-like log, with the exit status and the words
// it must give. The PCR file and the machine file are optional.
struct CraftedCase {
  const char *name;
  // The log, made from the firmware-like log.
  std::function<Bytes(const Bytes &)> log;
  // The PCR file, made from the TPM's values for that log (tpm2_pcrread's
  // form); null: no --pcrs.
  std::function<std::string(const std::string &)> pcrs;
  const char *expect;  // a machine file of examples/ for --expect, or null
  // 0 for agreement, 1 for findings, 2 when an input cannot be used.
  int exit;
  const char *says;  // words of the report or the error
};

std::ostream &operator<<(std::ostream &os, const CraftedCase &c) { return os << c.name; }

// Named functions for the cases that change nothing, so that the table shows at a glance which
// input was altered.
Bytes Same(const Bytes &log) { return log; }
std::string TheTpms(const std::string &pcrs) { return pcrs; }
Bytes Zeros(size_t size) { return Bytes(size, 0); }
auto All = [](const eventlog::Event2 &) { return true; };

const CraftedCase kCraftedCases[] = {
    {"SoundLog", Same, TheTpms, "default.json", 0,
     "Machine: 9 driver events expected through TCG2\nPCR values compared: sha256 8, sha384 8"},
    {"HeaderOnly", [](const Bytes &log) { return Bytes(log.begin(), log.begin() + 69); }, TheTpms,
     nullptr, 1, "the TPM's PCR 0 (sha256) has been extended; the log has no event for it"},
    {"BootApplicationsRemoved",
     [](const Bytes &log) { return Edited(log, [](const auto &e) { return e.pcr != 4; }); },
     TheTpms, "default.json", 1,
     "the TPM's PCR 4 (sha256) has been extended; the log has no event for it: the log is "
     "incomplete"},
    {"EmptyPcrFile", Same, [](const std::string &) { return std::string(); }, nullptr, 2,
     "no PCR values in "},
    {"PcrFileOfBankNamesOnly", Same,
     [](const std::string &) { return std::string("  sha1:\n  sha256:\n  sha384:\n"); }, nullptr, 2,
     "no PCR values in "},
    {"PcrFileOfABankTheLogDoesNotReplay", Same,
     [](const std::string &) { return "  sha1:\n    0 : 0x" + std::string(40, '0') + "\n"; },
     nullptr, 2, "no PCR values for the sha256, sha384 banks, which the log replays"},
    {"PcrFileOfPcr23Alone", Same,
     [](const std::string &) { return "  sha256:\n    23: 0x" + std::string(64, '0') + "\n"; },
     nullptr, 2,
     "no value of PCRs 0-7 for the sha256 bank, which the log replays: the firmware's PCRs "
     "cannot be judged"},
    {"PcrFileOfOneOfTheLogsBanks", Same,
     [](const std::string &pcrs) { return pcrs.substr(0, pcrs.find("  sha384:")); }, nullptr, 0,
     "the PCR values give no sha384 PCR: the log's sha384 bank is not compared"},
    {"ZerosOf32Bytes", [](const Bytes &) { return Zeros(32); }, nullptr, nullptr, 2,
     "Malformed: event 0 at byte 0: the log holds nothing but 32 zero bytes"},
    {"ZerosOf64Bytes", [](const Bytes &) { return Zeros(64); }, nullptr, "default.json", 2,
     "Malformed: event 0 at byte 0: the log holds nothing but 64 zero bytes"},
    {"ZerosOf64KiB", [](const Bytes &) { return Zeros(65536); }, nullptr, nullptr, 2,
     "Malformed: event 0 at byte 0: the log holds nothing but 65536 zero bytes"},
    {"HeaderAndZeros",
     [](const Bytes &log) {
       Bytes header(log.begin(), log.begin() + 69);
       header.resize(4096, 0);
       return header;
     },
     nullptr, nullptr, 0, "4027 bytes of zero padding follow the last event"},
    {"Sha1LogForATcg2Machine",
     [](const Bytes &) {
       eventlog::Sha1Event event;
       event.pcr = 2;
       event.type = 1;
       return eventlog::EncodeSha1Event(event);
     },
     nullptr, "default.json", 1,
     "the log is a TCG 1.2 SHA-1 log, but the machine's driver logs 9 events through TCG2, into "
     "a crypto-agile log: this log cannot hold them"},
    {"CryptoAgileLogForATcg12Machine", Same, nullptr, "tcg2-absent.json", 1,
     "the log is crypto-agile, but the machine's driver logs 2 events through TCG 1.2"},
    {"Sha1BankOnlyForASha256AndSha384Machine",
     [](const Bytes &log) {
       return Edited(log, All, {{eventlog::kAlgSha1, 20}});
     },
     nullptr, "default.json", 1, "the machine's TPM has a sha256 bank, which the log lacks"},
    {"OnlyABankThisToolCannotCompute",
     [](const Bytes &log) {
       return Edited(log, All, {{0x1234, 32}});
     },
     nullptr, "default.json", 1,
     "no digest of the driver's events could be compared with the machine's: this tool cannot "
     "compute the log's bank (0x1234)"},
    {"NoDriverEventsForAMachineThatMeasuresNone",
     [](const Bytes &log) { return Edited(log, [](const auto &e) { return e.pcr != 2; }); },
     nullptr, "no-pmem.json", 0, "Machine: 0 driver events expected through TCG2"},
    {"NoDriverEventsForAMachineThatMeasuresNine",
     [](const Bytes &log) { return Edited(log, [](const auto &e) { return e.pcr != 2; }); },
     nullptr, "default.json", 1, "socket 0, channel 0, DIMM 0 is missing"},
    // Work linear in the log's size: a benchmark reports the time.
    {"SixtyFiveThousandAlgorithms", [](const Bytes &) { return ManyAlgorithms(65000); }, nullptr,
     nullptr, 0, "64999 banks cannot be computed here"},
};

class CraftedLog : public ToolTest, public ::testing::WithParamInterface<CraftedCase> {};

// Runs each crafted log with the options its case asks for. The words matter as much as the
// status, since different causes share the statuses 1 and 2.
TEST_P(CraftedLog, GivesTheExitAndSaysWhy) {
  const CraftedCase &c = GetParam();
  const Bytes firmware = FirmwareLikeLog(Read(DefaultLog()));
  const Bytes log = c.log(firmware);
  std::string arguments = Write("crafted.bin", log);
  // An empty std::function tests as false, so a null in the table leaves the option out.
  if (c.pcrs) {
    // What the TPM holds after the firmware-like boot.
    const std::string tpm = eventlog::FormatPcrValues(eventlog::Replay(
        eventlog::ReadLog(firmware.data(), firmware.size(), eventlog::LogFormat::kCryptoAgile)));
    std::ofstream(Path("pcrs.yaml")) << c.pcrs(tpm);
    arguments += " --pcrs " + Path("pcrs.yaml");
  }
  if (c.expect) arguments += " --expect " + kExamples + c.expect;
  const Outcome run = Verify(arguments);
  EXPECT_EQ(run.status, c.exit) << run.output;
  EXPECT_THAT(run.output, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedLog, ::testing::ValuesIn(kCraftedCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, InputPastTheBoundIsRefusedNamingIt) {
  const std::string big = Path("big.bin");
  // Creates the empty file, which has to exist before resize_file can set its size.
  std::ofstream(big).close();
  // One byte over the bound of 1073741824, the smallest size that must be refused.
  fs::resize_file(big, (1ull << 30) + 1);  // sparse: nothing is written
  const Outcome run = Verify(big);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("big.bin: more than 1 GiB (1073741824 bytes), the most this "
                                    "tool reads"));
}

TEST_F(ToolTest, ZeroPaddingAfterTheLastEventIsAllowedAndSaid) {
  Bytes log = Read(DefaultLog());
  // Grows the log from 3021 to 7117 bytes. Zeros after the last record are reported but are no
  // finding, so the status stays 0.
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
  // Boots the same machine inside the test process, so the expected PCR 2 comes from the simulated
  // TPM and not from a constant that would need care when the example changes.
  ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + "tcg2-absent.json"));
  session.Run();
  // With the JSON report on standard output, the whole output must parse: a stray line of text or
  // an error message would make parse throw.
  const Outcome run = Verify("--json - " + Path("log.bin"));
  EXPECT_EQ(run.status, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["format"], "sha1");
  EXPECT_EQ(report["driver_events"], 2);
  EXPECT_EQ(report["pcrs"]["sha1"]["2"], eventlog::HexBytes(session.tcg12()->Pcr(2)));
  // Forcing the wrong format makes the same log malformed, status 2, although it was sound a
  // moment ago.
  EXPECT_EQ(Verify("-q --format crypto-agile " + Path("log.bin")).status, 2);
}

TEST_F(ToolTest, JsonCarriesTheEventsFindingsAndPcrs) {
  const std::string log = DefaultLog();
  Bytes bytes = Read(log);
  // Offset 88: the 69-byte header event, 12 bytes of record header, 2 of algorithm, then byte 5 of
  // the digest. The record's data and its sha384 digest stay intact.
  bytes[69 + 12 + 2 + 5] ^= 1;  // event 1's sha256 digest
  // The first dash sends the report to standard output, the second reads the log from standard
  // input, which the shell fills from the file.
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
  // Just one finding, because the sha384 digest still matches and neither PCR values nor a machine
  // file are given.
  ASSERT_EQ(report["findings"].size(), 1u);
  EXPECT_EQ(report["findings"][0]["kind"], "digest");
  EXPECT_EQ(report["findings"][0]["event"], 1);
  // The report holds the whole bank of 24 PCRs, not just the eight that a comparison with a PCR
  // file uses.
  EXPECT_EQ(report["pcrs"]["sha384"].size(), 24u);
  EXPECT_EQ(report["error"], nullptr);
}

TEST_F(ToolTest, ReferencePrintsTheMachinesEventsWithTheirDigests) {
  const Outcome run = Verify("--reference " + kExamples + "default.json");
  ASSERT_EQ(run.status, 0) << run.output;
  const nlohmann::json reference = nlohmann::json::parse(run.output);
  // The expected events come from booting the same machine file in this process, so the test
  // follows the example when it changes.
  ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + "default.json"));
  session.Run();
  const auto measured = session.Measured();
  // ASSERT, since the loop indexes both lists with the same number.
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

// The arguments hold the words LOG, MACHINE, BADMACHINE and PCRS, which the test replaces with
// paths in its own folder or the examples.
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
  // Replaces the first occurrence and leaves the arguments alone when the word is absent, so each
  // case can go through the same four calls.
  auto replace = [&arguments](const std::string &word, const std::string &with) {
    const size_t at = arguments.find(word);
    if (at != std::string::npos) arguments.replace(at, word.size(), with);
  };
  replace("LOG", DefaultLog());
  // Has to come before MACHINE, which is part of this word: the other order would leave "BAD"
  // followed by the example's path.
  replace("BADMACHINE", Path("bad.json"));
  replace("MACHINE", kExamples + "default.json");
  replace("PCRS", Path("pcrs.yaml"));
  // The bank name stands on the first line, which is the line the message must give.
  std::ofstream(Path("pcrs.yaml")) << "md5:\n  0 : 0x00\n";
  std::ofstream(Path("bad.json")) << R"({"memory": {}, "colour": 1})";

  const Outcome run = Verify(arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The report must be written through the name it is given. A tool that wrote a new file and
// renamed it over the old one would turn the link into a plain file, or try to replace the device.
TEST_F(ToolTest, JsonGoesThroughALinkAndADeviceWithoutReplacingThem) {
  const std::string log = DefaultLog();
  // Old content, shorter than a report and not valid JSON, so parsing below succeeds only if it
  // was overwritten.
  std::ofstream(Path("target.json")) << "old";
  fs::create_symlink(Path("target.json"), Path("link.json"));
  ASSERT_EQ(Verify("-q --json " + Path("link.json") + " " + log).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(Path("target.json")))["driver_events"], 9);
  ASSERT_EQ(Verify("-q --json /dev/null " + log).status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // A missing folder is not created: the run ends with status 2 although the log itself is sound.
  EXPECT_EQ(Verify("-q --json " + Path("no-such-folder/out.json") + " " + log).status, 2);
}

TEST_F(ToolTest, JsonOutputsThatCannotBeUsedAreRefusedWithTheReason) {
  const std::string log = DefaultLog();
  // The link's target does not exist yet. The tool has to create real.json through the link and
  // leave the link in place.
  fs::create_symlink(Path("real.json"), Path("dangling.json"));
  ASSERT_EQ(Verify("-q --json " + Path("dangling.json") + " " + log).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("dangling.json")));
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(Path("real.json")))["driver_events"], 9);

  // The quotes make the shell pass an empty argument; without them the log's path would be taken
  // as the file name.
  Outcome run = Verify("-q --json '' " + log);
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.output, HasSubstr("--json: the file name is empty"));

  // Nothing opens the pipe for reading, so the tool has to give up after its 5 seconds instead of
  // hanging. This test takes that long to run.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  run = Verify("-q --json " + Path("pipe") + " " + log);
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.output, HasSubstr("no program opened the named pipe for reading within 5 s"));
}

TEST_F(ToolTest, QuietReferenceWritesOnlyToJson) {
  // Without -q the reference goes to standard output; with it and no --json nothing is written at
  // all.
  EXPECT_EQ(Verify("-q --reference " + kExamples + "default.json").output, "");
  const Outcome run =
      Verify("-q --reference " + kExamples + "default.json --json " + Path("reference.json"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(Path("reference.json")))["events"].size(), 9u);
}

// With -q a sound log shows itself by the exit status alone.
TEST_F(ToolTest, QuietPrintsNothing) {
  const Outcome run = Verify("-q " + DefaultLog());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
}

}  // namespace

namespace {

// Text from the input reaches the terminal escaped, whichever way it comes
// (a message, a file name, a value quoted), and a long value cut.
TEST_F(ToolTest, TextFromTheInputIsEscapedEverywhere) {
  const std::string log = DefaultLog();
  const std::string escape = "\x1b[31m", override_ = "\xE2\x80\xAE", csi = "\xC2\x9B";
  struct Case {
    std::string arguments;
    std::string file, content;  // written into the test's folder first
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"--pcrs " + Path("pcrs.yaml"),
       "pcrs.yaml",
       "  sha2" + escape + "56:\n",
       {"unknown bank \"sha2\\x1b[31m56\""}},
      {"--pcrs " + Path("pcrs.yaml"),
       "pcrs.yaml",
       "  sha256:\n    2 : 0x" + std::string(300000, 'z') + "\n",
       {"PCR 2: \"" + std::string(64, 'z') + "\"... (300000 bytes) is not hexadecimal"}},
      {"--expect " + Path("machine.json"),
       "machine.json",
       "{\"na\\u001b[31mme\": 1}",
       {"\"na\\x1b[31mme\": unknown key"}},
      {"--expect " + Path("machine.json"),
       "machine.json",
       "{\"a" + override_ + "b\": 1}",
       {"\"a\\u202eb\": unknown key"}},
  };
  for (const Case &c : cases) {
    std::ofstream(Path(c.file), std::ios::binary) << c.content;
    const Outcome run = Verify(log + " " + c.arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    for (const std::string &said : c.said) EXPECT_THAT(run.output, HasSubstr(said));
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(override_), std::string::npos) << run.output;
    EXPECT_LT(run.output.size(), 1000u);
  }
  // The log's own name, in the report and the JSON.
  const std::string named = Path("log" + escape + override_ + csi + ".bin");
  fs::copy_file(log, named);
  const Outcome report = Verify("'" + named + "' --json " + Path("report.json"));
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_THAT(report.output, HasSubstr("log\\x1b[31m\\u202e\\xc2\\x9b.bin, 3021 bytes"));
  const std::string json = test::Read(Path("report.json"));
  EXPECT_THAT(json, HasSubstr("log\\u001b[31m\\u202e\\u009b.bin"));
  for (const std::string &raw : {escape, override_, csi}) {
    EXPECT_EQ(report.output.find(raw), std::string::npos);
    EXPECT_EQ(json.find(raw), std::string::npos);
  }
}

}  // namespace
