// ferncliff-secureboot's command line: a certificate enrolled and listed
// back, the digest of the driver image, many overlapping sections in little
// memory, text from the input printed escaped, a full disk and a closed
// pipe on standard output, and the exit status and words of each refusal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "eventlog/Algorithms.h"
#include "tests/secureboot/Fixtures.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/process/Process.h"
#include "tools/secureboot/TestKey.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kTool = FERNCLIFF_BINARY_DIR "/bin/ferncliff-secureboot";
const std::string kMicrosoftStore = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";

TEST(SecureBootTool, EnrolsACertificateThatListShows) {
  test::TempFolder folder("ferncliff-secureboot-tool-");
  const std::string work = folder.path().string();
  ferncliff::secureboot::TestKey key =
      ferncliff::secureboot::MakeTestKey(work, "Ferncliff tool test");
  test::CommandResult enrol =
      test::RunCommand(kTool + " enroll-db " + kMicrosoftStore + " " + work + "/vars.fd " +
                       key.certificate_file + " --owner 0F5E1C2A-3B4D-4E6F-8091-A2B3C4D5E6F7 2>&1");
  ASSERT_EQ(enrol.status, 0) << enrol.output;
  EXPECT_THAT(enrol.output, HasSubstr("\"CN = Ferncliff tool test\" added to db"));
  test::CommandResult list = test::RunCommand(kTool + " list " + work + "/vars.fd 2>&1");
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_THAT(list.output, HasSubstr("x509 owner 0F5E1C2A-3B4D-4E6F-8091-A2B3C4D5E6F7 CN = "
                                     "Ferncliff tool test sha256:"));
}

TEST(SecureBootTool, PrintsTheDriversDigestInEveryBank) {
  test::CommandResult run = test::RunCommand(kTool + " digest " FERNCLIFF_SOURCE_DIR
                                                     "/build/image/FerncliffMeasurement.efi");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char *bank : {"sha1:", "sha256:", "sha384:", "sha512:"}) {
    EXPECT_THAT(run.output, HasSubstr(std::string("image digest ") + bank));
  }
  EXPECT_THAT(run.output, HasSubstr("\nunsigned\n"));
}

// A sanitizer reserves address space of its own: no limit is set under one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNCLIFF_TEST_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(FERNCLIFF_TEST_ASAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// 65,535 sections over one 4 KiB stretch ask for 268 MB to be hashed (less
// than the bound): hashed from the file where it lies, in an address space
// smaller than one copy of those bytes.
TEST(SecureBootTool, DigestsManyOverlappingSectionsInLittleMemory) {
  test::TempFolder folder("ferncliff-secureboot-tool-");
  const test::Bytes image = test::MakeImage(std::vector<test::RawSection>(65535, {0, 4096}), 4096);
  const std::string file = (folder.path() / "sections.efi").string();
  test::WriteBytes(file, image);
  const std::string limit = kSanitized ? "" : "ulimit -v 131072 && ";
  test::CommandResult run = test::RunCommand(limit + "exec " + kTool + " digest " + file + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(
      run.output,
      HasSubstr("image digest sha256:" +
                eventlog::HexBytes(test::ReferenceDigest(image, eventlog::kAlgSha256)) + "\n"));
}

// Runs the tool with standard output on `out` and SIGPIPE as a shell leaves
// it; its exit status (-1 when a signal ended it) and what it said.
test::CommandResult RunWithOutput(int out, const std::vector<std::string> &arguments,
                                  const fs::path &folder) {
  const std::string errors = (folder / "errors.txt").string();
  std::vector<std::string> words = {kTool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    const int error_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (error_fd < 0 || dup2(out, 1) < 0 || dup2(error_fd, 2) < 0) _exit(127);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::Read(errors)};
}

// A full disk and a reader that went away: an error and its reason, never
// an exit of 0 that leaves a script an empty file.
struct WriteFault {
  const char *name;
  std::vector<std::string> arguments;
  bool full;  // a full device, else a pipe whose reader closed it
  const char *words;
};

void PrintTo(const WriteFault &fault, std::ostream *out) { *out << fault.name; }

class SecureBootToolOutput : public ::testing::TestWithParam<WriteFault> {
 protected:
  test::TempFolder folder_{"ferncliff-secureboot-tool-"};
};

TEST_P(SecureBootToolOutput, FailsWithTheReasonWhenItCannotBeWritten) {
  int out = -1;
  if (GetParam().full) {
    const std::string full = (folder_.path() / "full").string();
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
      if (test::InCi()) FAIL() << "cannot make a full device: " << strerror(errno);
      GTEST_SKIP() << "making a device node needs root";
    }
    out = open(full.c_str(), O_WRONLY);
  } else {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    out = ends[1];
  }
  ASSERT_GE(out, 0);
  test::CommandResult run = RunWithOutput(out, GetParam().arguments, folder_.path());
  close(out);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(std::string("ferncliff-secureboot: standard output: write "
                                                "failed: ") +
                                    GetParam().words));
}

const std::string kDriver = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.efi";

INSTANTIATE_TEST_SUITE_P(
    Faults, SecureBootToolOutput,
    ::testing::Values(
        WriteFault{"ListToAFullDisk", {"list", kMicrosoftStore}, true, "No space left on device"},
        WriteFault{"DigestToAFullDisk", {"digest", kDriver}, true, "No space left on device"},
        WriteFault{"ListToAClosedPipe", {"list", kMicrosoftStore}, false, "Broken pipe"},
        WriteFault{"DigestToAClosedPipe", {"digest", kDriver}, false, "Broken pipe"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every text from the input reaches the terminal escaped, whichever way it
// comes: a variable's name, a section's name in a message, a file's name,
// a certificate's subject in a message, the listing and the digest's
// report, and a word on the command line.
TEST(SecureBootTool, PrintsTextFromTheInputEscaped) {
  test::TempFolder folder("ferncliff-secureboot-tool-");
  const fs::path work = folder.path();
  const std::string escape = "\x1b[2J", override_ = "\xE2\x80\xAE", csi = "\xC2\x9B";
  auto quote = [](const std::string &text) { return "'" + text + "'"; };
  test::WriteBytes(
      work / "names.fd",
      test::MakeStore({{ferncliff::secureboot::kVarAdded, u"a\x1b[2Jb\u202ec\u009b", {1}}},
                      64 * 1024));
  test::WriteBytes(work / "section.efi", test::MakeImage({{0, 4096}}, 100, "\x1b[2J\xE2\x80\xAE"));
  const std::string named = (work / ("vars" + escape + override_ + csi + ".fd")).string();
  ferncliff::secureboot::TestKey key =
      ferncliff::secureboot::MakeTestKey(work.string(), "Mallory" + escape + override_ + csi);
  struct Case {
    std::string arguments;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"list " + (work / "names.fd").string(), 0, ":a\\x1b[2Jb\\u202ec\\xc2\\x9b 1 bytes"},
      {"digest " + (work / "section.efi").string(), 2,
       "section 0 (\"\\x1b[2J\\u202e\", 4096 bytes at 512) lie outside the file"},
      {"list " + quote(named), 1, "vars\\x1b[2J\\u202e\\xc2\\x9b.fd"},
      {"enroll-db " + kMicrosoftStore + " " + (work / "out.fd").string() + " " +
           key.certificate_file,
       0, "\"CN = Mallory\\x1b[2J\\u202e\\xc2\\x9b\" added to db"},
      {"list " + (work / "out.fd").string(), 0, "CN = Mallory\\x1b[2J\\u202e\\xc2\\x9b sha256:"},
      {quote("li" + escape + "st"), 2, "li\\x1b[2Jst"},
  };
  for (const Case &c : cases) {
    test::CommandResult run = test::RunCommand(kTool + " " + c.arguments + " 2>&1");
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.said)) << c.arguments;
    for (const std::string &raw : {escape.substr(0, 1), override_, csi}) {
      EXPECT_EQ(run.output.find(raw), std::string::npos) << c.arguments << ": " << run.output;
    }
  }
  // The signer's name in the digest's report, from an image signed by that
  // key.
  const std::string sbsign = ferncliff::process::FindProgram("sbsign");
  if (sbsign.empty()) {
    if (test::InCi()) ADD_FAILURE() << "sbsign is missing (Debian package sbsigntool)";
    return;
  }
  ferncliff::secureboot::SignImage(sbsign, key, kDriver, (work / "signed.efi").string(),
                                   work.string());
  test::CommandResult run =
      test::RunCommand(kTool + " digest " + (work / "signed.efi").string() + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("subject \"CN = Mallory\\x1b[2J\\u202e\\xc2\\x9b\""));
  for (const std::string &raw : {escape.substr(0, 1), override_, csi}) {
    EXPECT_EQ(run.output.find(raw), std::string::npos) << run.output;
  }
}

// One command line the tool must refuse. In the table below, status 1 goes with the store that
// cannot be read and status 2 with wrong arguments or with files whose content does not fit.
struct Refusal {
  const char *name;
  std::string arguments;  // OUT stands for a file in the test's folder, CERT for a certificate
  int status;
  const char *words;
};

class SecureBootToolRefuses : public ::testing::TestWithParam<Refusal> {
 protected:
  test::TempFolder folder_{"ferncliff-secureboot-tool-"};
};

TEST_P(SecureBootToolRefuses, WithTheStatusAndTheReason) {
  std::string arguments = GetParam().arguments;
  // Replaces the first match only and does nothing if there is none, so a row can use each
  // placeholder once.
  auto replace = [&arguments](const std::string &from, const std::string &to) {
    size_t at = arguments.find(from);
    if (at != std::string::npos) arguments.replace(at, from.size(), to);
  };
  replace("OUT", (folder_.path() / "vars.fd").string());
  // The check keeps rows without CERT from generating a key: as an argument of replace,
  // MakeTestKey would run even with nothing to replace.
  if (arguments.find("CERT") != std::string::npos) {
    replace(
        "CERT",
        ferncliff::secureboot::MakeTestKey(folder_.path().string(), "Ferncliff").certificate_file);
  }
  test::CommandResult run = test::RunCommand(kTool + " " + arguments + " 2>&1");
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().words));
  // OUT maps to this same path, so a row that names it shows that the refusal came without leaving
  // an output file. Rows without OUT pass this check in any case.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "vars.fd")) << "nothing is written";
}

// Each enrolment row is wrong in one point only, so its words belong to that point: NoCertificate
// passes the store where the certificate goes, and EmptyOut uses shell quotes to hand over an
// empty argument.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SecureBootToolRefuses,
    ::testing::Values(Refusal{"NoSubcommand", "", 2, "a subcommand is required"},
                      Refusal{"CodeForAStore", "list /usr/share/OVMF/OVMF_CODE_4M.fd", 2,
                              "not the non-volatile data one"},
                      Refusal{"StoreWithoutKeys",
                              "enroll-db /usr/share/OVMF/OVMF_VARS_4M.fd OUT CERT", 2,
                              "the store has no db"},
                      Refusal{"NoCertificate",
                              "enroll-db " + kMicrosoftStore + " OUT " + kMicrosoftStore, 2,
                              "not a DER X.509 certificate"},
                      Refusal{"EmptyOut", "enroll-db " + kMicrosoftStore + " '' CERT", 2,
                              "the file name is empty"},
                      Refusal{"MissingStore", "list /nonexistent/vars.fd", 1, "cannot be read"},
                      Refusal{"BadOwner", "enroll-db " + kMicrosoftStore + " OUT CERT --owner 1234",
                              2, "not a GUID"},
                      Refusal{"NoImage", "digest " + kMicrosoftStore, 2, "not a PE32+ image"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
