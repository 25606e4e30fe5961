// ferncliff-sim under hostile input and faults: each case is a command as
// a user typed it, in a private folder, with the exit status, the message
// and what it must leave behind.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// RunIn changes folder before it starts the tool, so this has to be an absolute path; a relative
// one would be looked up inside the test's folder.
const std::string kTool = std::string(FERNCLIFF_BINARY_DIR) + "/bin/ferncliff-sim";
const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";

// Runs the tool through the shell in `dir`; standard error joins standard
// output.
int RunIn(const fs::path &dir, const std::string &arguments, std::string *output) {
  // The arguments go to the shell unquoted, so a case can hold redirections, a background job or a
  // quoted empty string. Status 99 marks a failed cd, since no case expects it. The closing 2>&1
  // binds to the last command of the text: after "> r.txt" it sends standard error into r.txt as
  // well, and the output string stays empty.
  std::string command =
      "cd '" + dir.string() + "' || exit 99; " + kTool + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  // Emptied here so that a caller can pass the same string to several runs and see just the last
  // one's output.
  output->clear();
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  // pclose waits for the shell to end and gives its wait status, which still has to be unpacked
  // into an exit code.
  int status = pclose(pipe);
  // A crash can't pass for an expected exit: a signal that ends the shell's process gives -1, and
  // one that ends the tool as the shell's child gives 128 plus the signal number. The cases expect
  // 0, 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using test::Read;

// lstat doesn't follow links, so a symbolic link to a device gives false, as does a path that
// doesn't exist.
bool IsCharDevice(const fs::path &path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// An aggregate filled in member order by the list at INSTANTIATE_TEST_SUITE_P, so a new member
// belongs at the end with a default, as check has; elsewhere it would shift the values of the
// existing cases.
struct CommandCase {
  const char *name;
  // Files laid in the folder first: name -> text; "@fifo", "@null" (a
  // character device like /dev/null), "@dir", "@link:TARGET", "@sparse:N".
  std::vector<std::pair<std::string, std::string>> files;
  // Shell text. Each "EXAMPLES/" in it becomes the absolute path of the examples folder before the
  // run.
  const char *arguments;
  int exit;
  // It is searched for anywhere in the joined output, so a case quotes just the part that matters.
  // "^$" asks for no output at all, which is how the cases with -q show that nothing was printed.
  const char *message;  // a regular expression the output must match
  // Runs after the tool has ended and before the folder is removed, so it can look at the files
  // left behind. Cases that have nothing more to check leave it out.
  std::function<void(const fs::path &, const std::string &)> check = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CommandCase &c, std::ostream *out) { *out << c.name; }

class HostileCommandTest : public ::testing::TestWithParam<CommandCase> {};

// Lays the files, runs the command, then compares the status, the message and what was left. The
// comparisons are EXPECTs, so one failure doesn't hide the others and the folder is still removed
// at the end.
TEST_P(HostileCommandTest, GivesTheExpectedOutcome) {
  const CommandCase &c = GetParam();
  // The process number keeps test processes that run at the same time apart. Cases within one
  // process share the name, which works because they run one after another.
  fs::path dir = fs::temp_directory_path() / ("ferncliff-hostile-" + std::to_string(getpid()));
  // Clears what an earlier case left when an ASSERT ended it early, or what an older process with
  // the same number left.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Files are made in the order listed. A text that matches none of the markers is written as it
  // stands.
  for (const auto &[name, text] : c.files) {
    fs::path path = dir / name;
    if (text == "@fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (text == "@null") {
      // Device 1, 3 is the null device on Linux. Making a device node needs a privilege that
      // ordinary users lack, so a refusal skips the case instead of failing it.
      if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        // GTEST_SKIP returns from the test body, so the removal at the end would not be reached.
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot make a character device here (not root)";
      }
    } else if (text == "@dir") {
      fs::create_directories(path);
    } else if (text.rfind("@link:", 0) == 0) {
      // The target starts after the six characters of "@link:", so "@link:real.json" points to
      // real.json. A relative target is resolved from the link's own folder, and it need not
      // exist, which is how the dangling link is made.
      fs::create_symlink(text.substr(6), path);
    } else if (text.rfind("@sparse:", 0) == 0) {
      // resize_file works on an existing file only, so an empty one is made first. Growing it
      // writes no data: "@sparse:104857600" gives a file of that length that takes next to no disk
      // space where the file system supports holes.
      std::ofstream(path).close();
      fs::resize_file(path, std::stoull(text.substr(8)));
    } else {
      // Binary mode keeps the bytes exactly as the case gives them.
      std::ofstream(path, std::ios::binary) << text;
    }
  }
  // The tool runs in the case's folder, so example files need their full path.
  std::string arguments = std::regex_replace(c.arguments, std::regex("EXAMPLES/"), kExamples);
  std::string output;
  EXPECT_EQ(RunIn(dir, arguments, &output), c.exit) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex(c.message))) << output;
  if (c.check) c.check(dir, output);
  fs::remove_all(dir);
}

// One socket with one channel and one DIMM that sets no keys of its own.
const char *kMinimal = R"({"memory": {"sockets": [{"channels": [{"dimms": [{}]}]}]}})";

// Compares the names in the folder as a whole set, so a missing file fails as well as an extra
// one, and an empty list demands an empty folder. Entries of every kind count, but subfolders
// aren't entered.
void NoFileBut(const fs::path &dir, std::initializer_list<const char *> names) {
  std::set<std::string> wanted(names.begin(), names.end()), found;
  for (const auto &entry : fs::directory_iterator(dir)) found.insert(entry.path().filename());
  EXPECT_EQ(found, wanted);
}

// The last argument makes each case's name part of its test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCommandTest,
    ::testing::Values(
        // Outputs that are devices, pipes or links are written through.
        CommandCase{"JsonToACharacterDeviceKeepsTheDevice",
                    {{"null", "@null"}},
                    "--json null -q",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      // Output written to a temporary file and then renamed over the name would
                      // leave a regular file here.
                      EXPECT_TRUE(IsCharDevice(dir / "null"));
                    }},
        CommandCase{"EventLogToACharacterDeviceKeepsTheDevice",
                    {{"null", "@null"}},
                    "--eventlog null -q",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      // The event log has an option of its own, so the device is checked for that
                      // output too.
                      EXPECT_TRUE(IsCharDevice(dir / "null"));
                    }},
        CommandCase{"JsonToALinkWritesItsTarget",
                    {{"real.json", "old"}, {"link.json", "@link:real.json"}},
                    "--json link.json -q",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      // The link itself must survive; replacing it by a new file would leave
                      // real.json with its old text.
                      EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
                      // The file began as "old", which isn't JSON, so the parse succeeds only if
                      // the report took its place. On bad text parse throws, which fails the test.
                      EXPECT_TRUE(nlohmann::json::parse(Read(dir / "real.json")).is_object());
                    }},
        CommandCase{"JsonToADanglingLinkWritesTheFileItNames",
                    {{"link.json", "@link:real.json"}},
                    "--json link.json -q",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      // Nothing called real.json exists before this run, so the tool has to create
                      // it through the link and leave the link in place.
                      EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
                      EXPECT_TRUE(nlohmann::json::parse(Read(dir / "real.json")).is_object());
                    }},
        CommandCase{"EmptyOutputNameIsRefused",
                    {},
                    "--json ok.json --trace ''",
                    2,
                    "--trace: the file name is empty",
                    [](const fs::path &dir, const std::string &) { NoFileBut(dir, {}); }},
        CommandCase{"JsonToANamedPipeIsWrittenThrough",
                    {{"pipe", "@fifo"}},
                    "--json pipe -q > /dev/null & cat pipe > got.json; wait $!",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      // Opening a pipe for writing blocks until a reader opens it, so the tool
                      // runs in the background while cat reads. "wait $!" then hands the tool's
                      // own exit status to the shell, and got.json holds what came through.
                      EXPECT_TRUE(nlohmann::json::parse(Read(dir / "got.json")).is_object());
                      // The pipe must still be a pipe, not a regular file put in its place.
                      EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
                    }},
        // Numbers, keys and files that once crashed, hung or were taken.
        CommandCase{"NumberBeyondDoubleRange",
                    {{"m.json", R"({"memory":{},"ddr_max_ch":1e400})"}},
                    "m.json",
                    2,
                    "m.json: \"ddr_max_ch\": number out of range \\(1e400\\)"},
        CommandCase{"HugeIntegerIsOutOfRange",
                    {{"m.json", R"({"memory":{},"ddr_max_ch":99999999999999999999999})"}},
                    "m.json",
                    2,
                    "\"ddr_max_ch\": out of range: at most 255"},
        CommandCase{"DuplicateKey",
                    {{"m.json", R"({"memory":{},"ddr_max_ch":300,"ddr_max_ch":1})"}},
                    "m.json",
                    2,
                    "\"ddr_max_ch\": given twice"},
        CommandCase{"DuplicateUartPortInAnotherCase",
                    {{"m.json", R"({"memory":{},"uart":{"0x2F8":"ok","0x2f8":"stuck"}})"}},
                    "m.json",
                    2,
                    "\"uart.0x2f8\": the same port given twice"},
        CommandCase{"DuplicateCmosIndexInAnotherCase",
                    {{"m.json", R"({"memory":{},"cmos":{"0x6F":2,"0x6f":4}})"}},
                    "m.json",
                    2,
                    "\"cmos.0x6f\": the same index given twice"},
        CommandCase{"FolderAsMachineFile", {{"d", "@dir"}}, "d", 2, "d: is a folder, not a file"},
        CommandCase{"FifoAsRawRecordIsRefusedNotWaitedOn",
                    {{"p", "@fifo"}, {"m.json", R"({"memory":{},"syshost":"p"})"}},
                    "m.json",
                    2,
                    "\"syshost\": ./p: not a regular file|\"syshost\": p: not a regular file"},
        CommandCase{"DeviceAsRawRecord",
                    {{"m.json", R"({"memory":{},"syshost":"/dev/zero"})"}},
                    "m.json",
                    2,
                    "\"syshost\": /dev/zero: not a regular file"},
        CommandCase{"FolderAsRawRecordNamesIt",
                    {{"d", "@dir"}, {"m.json", R"({"memory":{},"memory_map":"d"})"}},
                    "m.json",
                    2,
                    "\"memory_map\": d: is a folder, not a file"},
        CommandCase{
            "RawRecordAboveTheSizeLimit",
            {{"big.bin", "@sparse:104857600"}, {"m.json", R"({"memory":{},"syshost":"big.bin"})"}},
            "m.json",
            2,
            "\"syshost\": big.bin: 104857600 bytes, more than the 16777216"},
        CommandCase{"SuccessAsFailStatus",
                    {{"m.json", R"({"memory":{},"tpm":{"tcg2":{"fail_status":0}}})"}},
                    "m.json",
                    2,
                    "\"tpm.tcg2.fail_status\": must be an error status.*not Success"},
        CommandCase{"MachineFromStandardInput",
                    {{"m.json", kMinimal}},
                    "- < m.json",
                    0,
                    "Machine: stdin\n"},
        // A run that fails leaves no output; outputs to one place are refused.
        CommandCase{"FailedRunLeavesNoOutput",
                    {},
                    "--json ok.json --eventlog nodir/e.bin",
                    1,
                    "--eventlog nodir/e.bin: cannot be written: .*/nodir: No such file or "
                    "directory",
                    [](const fs::path &dir, const std::string &) { NoFileBut(dir, {}); }},
        CommandCase{"SameFileTwice",
                    {},
                    "--json same --eventlog same",
                    2,
                    "--eventlog same: the same place as --json same",
                    [](const fs::path &dir, const std::string &) { NoFileBut(dir, {}); }},
        CommandCase{"StandardOutputTwice",
                    {},
                    "--json - --eventlog -",
                    2,
                    "--eventlog -: the same place as --json -"},
        CommandCase{"FolderWithSlashAsOutput",
                    {{"od", "@dir"}},
                    "--json od/",
                    1,
                    "--json od/: names a folder, not a file"},
        CommandCase{"UnwritableFolderGivesTheReason",
                    {{"ro", "@dir"}},
                    "--json /proc/x.json",
                    1,
                    "--json /proc/x.json: cannot be written: .+"},
        // Options.
        CommandCase{"NegativeLatency",
                    {},
                    "--tpm-latency-ms -1",
                    2,
                    "must be a number from 0 to 60000, not -1"},
        CommandCase{"NanLatency",
                    {},
                    "--tpm-latency-ms nan",
                    2,
                    "must be a number from 0 to 60000, not nan"},
        CommandCase{"DumpRecordsWithAnotherOutput",
                    {},
                    "--dump-records . --json x.json",
                    2,
                    "--dump-records stops before the boot"},
        CommandCase{"Version", {}, "--version", 0, "^ferncliff-sim [0-9]+\\.[0-9]+"},
        CommandCase{"ControlCharactersInTheDescriptionAreEscaped",
                    {{"m.json", "{\"memory\": {}, \"description\": \"x\\u001b[2J\\nArmed: yes\"}"}},
                    "m.json",
                    0,
                    "Machine: m - x\\\\x1b\\[2J\\\\x0aArmed: yes\n"},
        // Fault injection and exit codes for CI.
        CommandCase{"FaultOnTheSecondPoolAllocation",
                    {},
                    "--fail 'AllocatePool#2=EFI_OUT_OF_RESOURCES'",
                    0,
                    "Injected faults:\n  AllocatePool #2 -> Out of Resources\n"},
        CommandCase{"FaultOnEveryTcg2Extend",
                    {},
                    "--fail Tcg2.HashLogExtendEvent=EFI_DEVICE_ERROR --json -",
                    0,
                    "\"outcome\": \"measured\",\\s+\"protocol\": \"tcg12\""},
        CommandCase{"FaultOnAnUnknownCall",
                    {},
                    "--fail Allocate=EFI_DEVICE_ERROR",
                    2,
                    "--fail Allocate: a boot of this machine makes no such call; it calls "
                    ".*AllocatePool.*LocateProtocol"},
        CommandCase{"FaultWithAnUnknownStatus",
                    {},
                    "--fail AllocatePool=EFI_BROKEN",
                    2,
                    "unknown status \"EFI_BROKEN\""},
        CommandCase{"FaultWithASuccessStatus",
                    {},
                    "--fail AllocatePool=0",
                    2,
                    "Success is not an error status"},
        CommandCase{"FailOnNotArmed",
                    {},
                    "EXAMPLES/no-pmem.json --fail-on not-armed,leak -q",
                    1,
                    "--fail-on not-armed: the driver did not arm"},
        CommandCase{"FailOnPassesASoundBoot",
                    {},
                    "--fail-on asserted,not-armed,halted,misuse,leak -q",
                    0,
                    "^$"},
        // What the walk attempted.
        CommandCase{"AttemptedDimmsWithoutATpm",
                    {},
                    "EXAMPLES/tpm-none.json",
                    0,
                    "socket 0 channel 0 DIMM 0: failed with Not Found\n"
                    "  socket 0 channel 0 DIMM 1: skipped \\(the other DIMM of its channel "
                    "failed\\)\n  socket 0 channel 1 DIMM 0: failed with Not Found\n"},
        // A stuck UART boot: the polls are folded and the counts exact.
        CommandCase{"StuckUartTraceIsFoldedWithExactCounts",
                    {{"m.json", R"({"memory": {}, "uart": {"0x3f8": "stuck", "0x2f8": "stuck"},
                                    "level_hob": "0xFFFFFFFF",
                                    "tpm": {"tcg2": {"present": false}, "tcg12": {"present": false}}})"}},
                    "m.json --trace t.txt --json j.json -q",
                    0,
                    "^$",
                    [](const fs::path &dir, const std::string &) {
                      std::string trace = Read(dir / "t.txt");
                      // The exact count is the point: folding must neither lose nor add a repeat.
                      EXPECT_THAT(trace, HasSubstr("\nrepeat 1 999997\n"));
                      // The limit is 1,048,576 bytes, while the report checked below counts over
                      // 4,000,000 accesses. Even one byte for each would break the limit, so the
                      // size shows that the trace was folded.
                      EXPECT_LT(trace.size(), 1u << 20);
                      auto report = nlohmann::json::parse(Read(dir / "j.json"));
                      // The report has to count every access, including those the trace folds
                      // away.
                      EXPECT_GT(report["accesses"]["io-r"].get<uint64_t>(), 4000000u);
                    }}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// Two runs of one machine give the same bytes, so users can diff runs.
TEST(DeterminismTest, TwoRunsOfOneMachineAreByteIdentical) {
  fs::path dir = fs::temp_directory_path() / ("ferncliff-twice-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Four outputs per run, in this order: JSON report, trace, event log, and the printed text.
  std::string first[4], second[4], output;
  // The list holds pointers to the first strings of the two arrays, so run[0] to run[3] fill first
  // and then second.
  for (std::string *run : {first, second}) {
    ASSERT_EQ(
        RunIn(dir,
              kExamples + "usb-serial.json --json j.json --trace t.txt --eventlog e.bin > r.txt",
              &output),
        0)
        << output;
    // The second run writes to the same names, so the contents are taken into memory before the
    // next turn. The same names also keep the two command lines identical.
    run[0] = Read(dir / "j.json");
    run[1] = Read(dir / "t.txt");
    run[2] = Read(dir / "e.bin");
    run[3] = Read(dir / "r.txt");
  }
  // The index printed on failure tells which of the four outputs differs.
  for (int i = 0; i < 4; i++) EXPECT_EQ(first[i], second[i]) << i;
  // Two empty traces would also be equal; this makes sure there was something to compare.
  EXPECT_THAT(first[1], HasSubstr("call AllocatePool"));
  fs::remove_all(dir);
}

// --print-machine gives a machine file that loads to the same machine.
TEST(PrintMachineTest, PrintedMachineBootsLikeTheOriginal) {
  fs::path dir = fs::temp_directory_path() / ("ferncliff-print-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string output, again, a, b;
  for (const char *example : {"largest.json", "raw-records.json", "usb-serial.json"}) {
    SCOPED_TRACE(example);
    // p.json lies in the temporary folder, not beside the example, so a relative file name copied
    // into it unchanged would point to the wrong place.
    ASSERT_EQ(RunIn(dir, kExamples + example + " --print-machine > p.json", &output), 0) << output;
    ASSERT_EQ(RunIn(dir, "p.json --print-machine", &again), 0) << again;
    // Printing a printed machine must change nothing, so the second output has to equal the first
    // byte for byte.
    EXPECT_EQ(again, Read(dir / "p.json"));
    ASSERT_EQ(RunIn(dir, kExamples + example + " --json -", &a), 0);
    ASSERT_EQ(RunIn(dir, "p.json --json -", &b), 0);
    // The reports come from files with different names, so they are not compared whole, just by
    // their events and their uart part.
    auto ja = nlohmann::json::parse(a), jb = nlohmann::json::parse(b);
    EXPECT_EQ(ja["events"], jb["events"]);
    EXPECT_EQ(ja["uart"], jb["uart"]);
  }
  fs::remove_all(dir);
}

}  // namespace
