// ferncliff-sim: the shipped machines, machine-file checking, and the
// outputs programs read.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "eventlog/EventLog.h"
#include "sim/SiliconRecords.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Report.h"
#include "tests/support/TempFolder.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Both paths are built from compile-time macros, so the tests run from whatever working directory.
// The trailing slash matters: file names are appended directly.
const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";
const std::string kTool = std::string(FERNCLIFF_BINARY_DIR) + "/bin/ferncliff-sim";

struct Outcome {
  const char *file;
  EFI_STATUS status;
  bool armed;
  size_t measured;
  const char *protocol;  // of every measured DIMM, or null
  bool assertions;
};

class ExampleTest : public ::testing::TestWithParam<Outcome> {};

// Boots the machine file in-process and compares the finished session with its row. The checks are
// EXPECTs, so one run shows how far a changed example has drifted instead of stopping at the first
// mismatch.
TEST_P(ExampleTest, BootsToTheOutcomeItsNamePromises) {
  const Outcome &o = GetParam();
  ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + o.file));
  session.Run();
  EXPECT_EQ(session.entry_status(), o.status);
  EXPECT_EQ(session.armed(), o.armed);
  EXPECT_FALSE(session.halted());
  auto measured = session.Measured();
  EXPECT_EQ(measured.size(), o.measured);
  for (const auto &dimm : measured) {
    // Rows with a null protocol also expect 0 measured DIMMs, so the null is a placeholder and not
    // a wildcard.
    if (o.protocol) EXPECT_EQ(dimm.protocol, o.protocol);
  }
  // Compared as two booleans: a row says whether assertions were raised, not how many. Of the
  // shipped files, missing-hobs.json alone expects some.
  EXPECT_EQ(!session.Assertions().empty(), o.assertions);
  EXPECT_TRUE(session.machine().FirmwareErrors().empty());
  // Only the memory-map copy and the published host-data pages outlive the
  // boot; event buffers and handle buffers are all given back.
  EXPECT_EQ(session.machine().LivePool().size(), 1u);
  // 36740 bytes is the length raw memory-map dumps are cut to, so the one surviving pool block is
  // recognised as the map copy by its size. The rule holds for the Load Error row too.
  EXPECT_EQ(session.machine().LivePool().begin()->second.size, 36740u);
}

// A new example needs a row here to be booted by this test. The two tcg2-absent and tcg2-failing
// rows expect the same result, 2 DIMMs measured through tcg12, whether TCG2 is missing or returns
// errors.
INSTANTIATE_TEST_SUITE_P(
    Shipped, ExampleTest,
    ::testing::Values(Outcome{"default.json", EFI_SUCCESS, true, 9, "tcg2", false},
                      Outcome{"integrity-on.json", EFI_SUCCESS, false, 0, nullptr, false},
                      Outcome{"no-pmem.json", EFI_SUCCESS, false, 0, nullptr, false},
                      Outcome{"tcg2-absent.json", EFI_SUCCESS, true, 2, "tcg12", false},
                      Outcome{"tcg2-failing.json", EFI_SUCCESS, true, 2, "tcg12", false},
                      Outcome{"tpm-none.json", EFI_SUCCESS, true, 0, nullptr, false},
                      Outcome{"cmos-mask-no-tpm.json", EFI_SUCCESS, true, 0, nullptr, false},
                      Outcome{"mask-zero.json", EFI_SUCCESS, true, 1, "tcg2", false},
                      Outcome{"uart-stuck.json", EFI_SUCCESS, true, 1, "tcg2", false},
                      Outcome{"application-processor.json", EFI_SUCCESS, true, 1, "tcg2", false},
                      Outcome{"missing-hobs.json", EFI_LOAD_ERROR, false, 0, nullptr, true},
                      Outcome{"usb-serial.json", EFI_SUCCESS, true, 1, "tcg2", false},
                      Outcome{"largest.json", EFI_SUCCESS, true, 64, "tcg2", false},
                      Outcome{"raw-records.json", EFI_SUCCESS, true, 9, "tcg2", false}),
    [](const auto &info) {
      // GoogleTest rejects a hyphen in a parameter name, so the extension and the hyphens are
      // dropped: "no-pmem.json" becomes "nopmem". Two files whose names differ just in hyphens
      // would collide.
      std::string name = fs::path(info.param.file).stem().string();
      std::erase(name, '-');
      return name;
    });

TEST(ExampleDetailTest, ChannelsShowWhatEachExampleIsAbout) {
  // One machine at a time: each boot's report is taken before the next.
  auto run = [](const char *file) {
    // The session lives inside the lambda, so the report has to be built before the return
    // destroys it. What comes back is a JSON value that no longer needs the session.
    ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + file));
    session.Run();
    return ferncliff::JsonReport(session, 0);
  };
  // Here the console stays silent while the trace window still receives the text, which shows that
  // the two channels are switched independently.
  auto quiet = run("mask-zero.json");
  EXPECT_EQ(quiet["uart"]["0x3f8"], "");
  EXPECT_THAT(quiet["trace_window"].get<std::string>(), HasSubstr("Pmem MeasureFw\n"));
  // The reverse of the previous case: the console has the line and the trace window is empty.
  auto ap = run("application-processor.json");
  EXPECT_EQ(ap["trace_window"], "");
  EXPECT_THAT(ap["uart"]["0x3f8"].get<std::string>(), HasSubstr("Pmem MeasureFw\n"));
  // One stuck port must not hold back the other: 0x2f8 gets nothing, 0x3f8 still carries the
  // message.
  auto stuck = run("uart-stuck.json");
  EXPECT_THAT(stuck["uart"]["0x3f8"].get<std::string>(), HasSubstr("Pmem MeasureFw\n"));
  EXPECT_EQ(stuck["uart"]["0x2f8"], "");
  auto usb = run("usb-serial.json");
  // The whole stream is compared, including a closing NUL: 15 characters of text plus one, 16 in
  // total. The NUL is added as a char because a plain literal would be cut at it on conversion to
  // std::string.
  EXPECT_EQ(usb["usb_serial"], std::string("Pmem MeasureFw\n") + '\0');
  // The entry point reports success for this machine, so the console line is where the missing TPM
  // becomes visible.
  auto failing = run("tpm-none.json");
  EXPECT_THAT(failing["uart"]["0x3f8"].get<std::string>(),
              HasSubstr("Pmem MeasureFw error - Not Found\n"));
  auto integrity = run("integrity-on.json");
  EXPECT_THAT(integrity["uart"]["0x3f8"].get<std::string>(),
              HasSubstr("QRX/MKQRX with integrity enabled"));
}

// A dump of real records replays exactly like the description it came from.
TEST(RawRecordTest, RawFilesGiveTheSameEventsAsTheStructuredMachine) {
  // Loading a structured description already yields the finished record bytes, so they can be
  // written out as dumps and loaded again. The same config then boots unchanged as the reference.
  ferncliff::MachineConfig structured = ferncliff::LoadMachineFile(kExamples + "default.json");
  test::TempFolder folder("ferncliff-raw-");
  const fs::path &dir = folder.path();
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before raw.json is loaded. The same goes for the two writes below.
  std::ofstream(dir / "syshost.bin", std::ios::binary)
      .write((const char *)structured.syshost.data(), (std::streamsize)structured.syshost.size());
  std::vector<uint8_t> map = structured.memory_map;
  // The padding goes into a copy, leaving the reference machine's own map at its true length.
  map.resize(map.size() + 13, 0xEE);  // longer dumps are cut to 36740 bytes
  std::ofstream(dir / "memory-map.bin", std::ios::binary)
      .write((const char *)map.data(), (std::streamsize)map.size());
  // The dumps are named without a folder and so must be found beside raw.json. The channel limit
  // and level HOB are given as separate keys next to the two dumps.
  std::ofstream(dir / "raw.json")
      << R"({"syshost": "syshost.bin", "memory_map": "memory-map.bin", "ddr_max_ch": 6, "level_hob": "0x80000040"})";
  auto report = [](const ferncliff::MachineConfig &config) {
    ferncliff::BootSession session(config);
    session.Run();
    return ferncliff::JsonReport(session, 0);
  };
  auto a = report(ferncliff::LoadMachineFile((dir / "raw.json").string()));
  auto b = report(structured);
  EXPECT_EQ(a["events"], b["events"]);
  EXPECT_EQ(a["pcrs"], b["pcrs"]);
  // Without a fixed count, two boots that both logged nothing would pass the comparisons above.
  EXPECT_EQ(a["events"].size(), 9u);
}

// The shipped dumps are the default machine's records: the two boot alike.
TEST(RawRecordTest, ShippedDumpsReplayTheDefaultMachine) {
  auto report = [](const std::string &file) {
    ferncliff::BootSession session(ferncliff::LoadMachineFile(kExamples + file));
    session.Run();
    return ferncliff::JsonReport(session, 0);
  };
  // The declarators are evaluated left to right, so the first session is gone before the second
  // begins. Console text is compared as well as events, which catches differences that leave the
  // measurements alone.
  auto dumped = report("raw-records.json"), described = report("default.json");
  EXPECT_EQ(dumped["events"], described["events"]);
  EXPECT_EQ(dumped["uart"], described["uart"]);
}

// Interconnect parts from raw files reach the protocol the driver
// publishes, byte for byte (the first bytes of each file, the part's size).
TEST(RawRecordTest, InterconnectPartsFromFilesArePublished) {
  // The process id keeps test processes running side by side from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("ferncliff-parts-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::vector<uint8_t>> parts;
  for (size_t part = 0; part < 3; part++) {
    // Five bytes too many are written on purpose, so the loader has to cut each file to its part's
    // size.
    std::vector<uint8_t> bytes(sim::kXslHostDataPartSizes[part] + 5);
    // The pattern wraps at 256 and is shifted by the part number: byte 20 of part 2 is 20 * 13 + 2
    // = 262, stored as 6. Parts that were swapped or misplaced would therefore differ from the
    // expected bytes.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 13 + part);
    std::ofstream(dir / ("part" + std::to_string(part) + ".bin"), std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    // Cut after the file is written: the file keeps its extra bytes, the expectation does not.
    bytes.resize(sim::kXslHostDataPartSizes[part]);
    parts.push_back(bytes);
  }
  // The text is parsed directly, so the last argument supplies the folder in which the part files
  // are looked up.
  ferncliff::BootSession session(ferncliff::ParseMachine(
      R"({"memory": {}, "hobs": {"interconnect": ["part0.bin", "part1.bin", "part2.bin"]}})",
      "parts", dir.string()));
  session.Run();
  const uint8_t *record =
      static_cast<const uint8_t *>(session.machine().FindProtocol(sim::kXslHostDataProtocolGuid));
  // An ASSERT, because the loop below does pointer arithmetic on this record.
  ASSERT_NE(record, nullptr);
  size_t offset = 0;
  for (const std::vector<uint8_t> &part : parts) {
    // The published record holds the parts back to back without padding, so each one starts at the
    // sum of the sizes before it.
    EXPECT_EQ(std::vector<uint8_t>(record + offset, record + offset + part.size()), part);
    offset += part.size();
  }
  fs::remove_all(dir);
}

// Slot 7 holding a zero address: the table is found (no assertion about
// the HOB), the entry point has no SysHost and fails with Load Error.
TEST(RawRecordTest, SysHostAddressZeroFailsTheEntryWithoutTheHobAssertion) {
  ferncliff::BootSession session(ferncliff::ParseMachine(
      R"({"memory": {}, "hobs": {"syshost_address_zero": true}, "level_hob": "0x80000040"})",
      "zero", kExamples));
  session.Run();
  EXPECT_EQ(session.entry_status(), EFI_LOAD_ERROR);
  // Other assertions may be raised on this path; just the one about the HOB pointer is ruled out.
  // The status check above is what proves that the entry failed.
  for (const ferncliff::AssertionLine &assertion : session.Assertions()) {
    EXPECT_NE(assertion.expression, "HobPtr != ((void *) 0)");
  }
}

// The message is a fragment to be found in the error text, so wording around it may change. Most
// fragments include the quoted key path, which is what the user needs to find the mistake.
struct BadCase {
  const char *name;
  const char *text;
  const char *message;
};

class BadMachineTest : public ::testing::TestWithParam<BadCase> {};

// A parse that succeeds reaches FAIL, which records the failure and returns. An exception of
// another type is not caught here and fails the test as well.
TEST_P(BadMachineTest, IsRefusedNamingTheKey) {
  try {
    // The examples folder is passed so that a case can name default.json as an existing file that
    // is too short to be a record dump.
    ferncliff::ParseMachine(GetParam().text, "bad", kExamples);
    FAIL() << "accepted";
  } catch (const ferncliff::MachineFileError &error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// Several cases sit just past a limit, so an off-by-one in a check shows up: 256 against 255, 0x80
// (128) against 127, 0x100000000 against 32 bits, five sockets against four, nine channels against
// eight. Nested keys are reported with their full path and index, such as
// memory.sockets[0].chanels.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMachineTest,
    ::testing::Values(
        BadCase{"NotJson", "{", "not valid JSON"},
        BadCase{"UnknownKey", R"({"memory": {}, "colour": 1})", "\"colour\": unknown key"},
        BadCase{"UnknownNestedKey", R"({"memory": {"sockets": [{"chanels": []}]}})",
                "\"memory.sockets[0].chanels\": unknown key"},
        BadCase{"NoMemory", R"({"ddr_max_ch": 8})", "\"memory\": missing"},
        BadCase{"WrongType", R"({"memory": {}, "ddr_max_ch": "eight"})",
                "\"ddr_max_ch\": must be a number"},
        BadCase{"OutOfRange", R"({"memory": {}, "ddr_max_ch": 256})",
                "\"ddr_max_ch\": must be at most 255"},
        BadCase{"Fraction", R"({"memory": {}, "ddr_max_ch": 7.5})",
                "\"ddr_max_ch\": must be a whole number"},
        BadCase{"Negative", R"({"memory": {}, "level_hob": -1})",
                "\"level_hob\": must not be negative"},
        BadCase{"LevelTooWide", R"({"memory": {}, "level_hob": "0x100000000"})",
                "\"level_hob\": must be at most"},
        BadCase{"CmosIndex", R"({"memory": {}, "cmos": {"0x80": 1}})",
                "\"cmos.0x80\": must be at most 127"},
        BadCase{"UartState", R"({"memory": {}, "uart": {"0x3F8": "broken"}})",
                "\"uart.0x3F8\": must be"},
        BadCase{"UartPort", R"({"memory": {}, "uart": {"0x3e8": "ok"}})",
                "\"uart.0x3e8\": unknown key"},
        BadCase{"Bank", R"({"memory": {}, "tpm": {"tcg2": {"banks": ["md5"]}}})",
                "unknown bank \"md5\""},
        BadCase{"NoBanks", R"({"memory": {}, "tpm": {"tcg2": {"banks": []}}})",
                "\"tpm.tcg2.banks\": must be a non-empty array"},
        BadCase{"FiveSockets", R"({"memory": {"sockets": [{}, {}, {}, {}, {}]}})",
                "at most 4 sockets"},
        BadCase{"NineChannels",
                R"({"memory": {"sockets": [{"channels": [{},{},{},{},{},{},{},{},{}]}]}})",
                "at most 8 channels"},
        BadCase{
            "ShortIdentity",
            R"({"memory": {"sockets": [{"channels": [{"dimms": [{"identity_a": "0x0102"}]}]}]}})",
            "identity_a\": hexadecimal value must have exactly 10 digits"},
        BadCase{
            "LongText",
            R"({"memory": {"sockets": [{"channels": [{"dimms": [{"identity_b": "TOOLONG"}]}]}]}})",
            "identity_b\": text longer than 4 bytes"},
        BadCase{"MissingRawFile", R"({"syshost": "nowhere.bin", "memory_map": "nowhere.bin"})",
                "\"syshost\": "},
        BadCase{"ShortRawFile", R"({"syshost": "default.json", "memory": {}})",
                "at least 66417 needed"},
        BadCase{"ShortInterconnectFile",
                R"({"memory": {}, "hobs": {"interconnect": [true, "default.json", true]}})",
                "\"hobs.interconnect[1]\": "},
        BadCase{"InterconnectPartType",
                R"({"memory": {}, "hobs": {"interconnect": [true, 1, true]}})",
                "\"hobs.interconnect[1]\": must be true or false"},
        BadCase{"BusNumbers", R"({"memory": {}, "trace": {"root_port_bus_numbers": 255}})",
                "\"trace.root_port_bus_numbers\": a non-zero value"}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs the tool through the shell, which splits the arguments at spaces. Standard error is merged
// into the output, so a caller that parses the output as JSON also requires the tool to print no
// messages. Returns the exit code, or -1 if the command did not exit normally.
int RunTool(const std::string &arguments, std::string *output = nullptr) {
  std::string command = kTool + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  // The pipe is read to its end first; closing it early could cut the tool off in the middle of
  // its output.
  int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The message has to name both the key and the file, and the absent out.json shows that a refused
// machine leaves no report behind. Exit code 2 also covers bad command lines, as the last check
// shows.
TEST(CommandTest, BadMachineFileExitsWithTwoAndWritesNoOutput) {
  test::TempFolder folder("ferncliff-bad-");
  const fs::path &dir = folder.path();
  std::ofstream(dir / "bad.json") << R"({"memory": {}, "superio": {"present": "yes"}})";
  std::string output;
  EXPECT_EQ(
      RunTool((dir / "bad.json").string() + " --json " + (dir / "out.json").string(), &output), 2);
  EXPECT_THAT(output, HasSubstr("\"superio.present\": must be true or false"));
  EXPECT_THAT(output, HasSubstr("bad.json"));
  EXPECT_FALSE(fs::exists(dir / "out.json"));
  EXPECT_EQ(RunTool("--no-such-option"), 2);
}

TEST(CommandTest, DefaultMachineReportShowsTheBoot) {
  std::string output;
  // With no arguments the tool boots its default machine. This is an ASSERT because the text is
  // not worth searching after a failed run.
  ASSERT_EQ(RunTool("", &output), 0);
  for (const char *part : {"Entry point: Success", "Armed: yes",
                           "Measured DIMMs:", "PMEM-0003-0002", "Console (0x3F8 and 0x2F8 agree):",
                           "Trace window:", "PCR 2 = ", "Estimated time added to a real boot"}) {
    EXPECT_THAT(output, HasSubstr(part));
  }
}

TEST(CommandTest, JsonHasTheDocumentedKeysAndTypes) {
  std::string output;
  // A dash sends the report to standard output. The parse below throws if other text is mixed in,
  // so this also checks that the JSON stands alone.
  ASSERT_EQ(RunTool("--json -", &output), 0);
  nlohmann::json report = nlohmann::json::parse(output);
  EXPECT_TRUE(report["entry_status"].is_number_unsigned());
  EXPECT_TRUE(report["armed"].is_boolean());
  EXPECT_TRUE(report["halted"].is_boolean());
  ASSERT_TRUE(report["events"].is_array());
  ASSERT_EQ(report["events"].size(), 9u);
  for (const auto &event : report["events"]) {
    EXPECT_EQ(event["pcr"], 2);
    EXPECT_EQ(event["type"], 0x800000E1u);
    // Event data is hex text with two characters per byte, so 228 bytes give 456 characters.
    EXPECT_EQ(event["data"].get<std::string>().size(), 2u * 228);
    EXPECT_TRUE(event["digests"]["sha256"].is_string());
    EXPECT_TRUE(event["digests"]["sha384"].is_string());
  }
  EXPECT_TRUE(report["tcg12_events"].is_array());
  ASSERT_TRUE(report["pcrs"].is_object());
  // A bank lists its 24 PCRs under decimal string keys. PCR 0 is not measured into, so it still
  // holds its reset value of 32 zero bytes, printed as 64 zeros.
  EXPECT_EQ(report["pcrs"]["sha256"].size(), 24u);
  EXPECT_EQ(report["pcrs"]["sha256"]["0"], std::string(64, '0'));
  EXPECT_TRUE(report["uart"]["0x3f8"].is_string());
  EXPECT_TRUE(report["uart"]["0x2f8"].is_string());
  EXPECT_TRUE(report["trace_window"].is_string());
  EXPECT_TRUE(report["usb_serial"].is_string());
  EXPECT_TRUE(report["assertions"].is_array());
  EXPECT_TRUE(report["accesses"]["io-w"].is_number_unsigned());
  // The events replay to the PCRs reported.
  std::string pcr2 = report["pcrs"]["sha256"]["2"];
  // Replay starts from the reset value and folds in the digests in log order. Each step hashes the
  // old PCR together with the digest, so a missing or reordered event changes the final value.
  std::vector<uint8_t> pcr(32, 0);
  for (const auto &event : report["events"]) {
    std::string hex = event["digests"]["sha256"];
    std::vector<uint8_t> digest;
    // Two hex digits make one byte: "a5" becomes 165.
    for (size_t i = 0; i < hex.size(); i += 2)
      digest.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    // 0x000B is the TPM algorithm identifier for SHA-256, matching the 32-byte start value and the
    // digests read above.
    pcr = eventlog::Extend(0x000B, pcr, digest);
  }
  EXPECT_EQ(eventlog::HexBytes(pcr), pcr2);
}

// Checks the binary log with an independent parser, so an encoding mistake shared by the project's
// own writer and reader would still be noticed.
TEST(CommandTest, WrittenLogParsesWithTpm2EventlogAndReplaysToThePcrs) {
  if (system("command -v tpm2_eventlog >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tpm2_eventlog (Debian tpm2-tools) is not installed";
  }
  test::TempFolder folder("ferncliff-log-");
  const fs::path &dir = folder.path();
  std::string log = (dir / "log.bin").string(), json = (dir / "out.json").string();
  // One run writes the three outputs, so the log and the JSON report describe the same boot.
  ASSERT_EQ(RunTool("--quiet --eventlog " + log + " --json " + json + " --trace " +
                    (dir / "trace.txt").string()),
            0);
  std::string parsed;
  FILE *pipe = popen(("tpm2_eventlog " + log + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) parsed.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << parsed;
  nlohmann::json report = nlohmann::json::parse(std::ifstream(json));
  for (const char *bank : {"sha256", "sha384"}) {
    std::string ours = report["pcrs"][bank]["2"];
    // Searching from the bank's heading skips the banks printed before it. A missing heading stops
    // the test, since substr would throw on npos.
    size_t section = parsed.find(std::string("  ") + bank + ":\n");
    ASSERT_NE(section, std::string::npos) << bank;
    // The newline and spaces before the 2 keep PCR 12 or 22 from matching.
    EXPECT_THAT(parsed.substr(section), ::testing::ContainsRegex("\n +2 +: 0x" + ours)) << bank;
  }
  std::ifstream trace(dir / "trace.txt");
  std::string first;
  std::getline(trace, first);
  EXPECT_FALSE(first.empty());
}

TEST(CommandTest, DumpRecordsWritesTheRecordsAMachineFileNames) {
  test::TempFolder folder("ferncliff-dump-");
  const fs::path &dir = folder.path();
  // The tool dumps into the folder, and the same machine file is then loaded in-process to supply
  // the expected bytes.
  ASSERT_EQ(RunTool(kExamples + "default.json --dump-records " + dir.string()), 0);
  ferncliff::MachineConfig config = ferncliff::LoadMachineFile(kExamples + "default.json");
  // A file that was not written reads as an empty vector, so it shows up as a mismatch below.
  auto read = [](const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir / "syshost.bin"), config.syshost);
  EXPECT_EQ(read(dir / "memory-map.bin"), config.memory_map);
}

}  // namespace
