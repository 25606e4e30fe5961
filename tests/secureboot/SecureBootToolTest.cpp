// ferncliff-secureboot's command line: a certificate enrolled and listed
// back, the digest of the driver image, and the exit status and words of
// each refusal.
#include <gmock/gmock.h>

#include <filesystem>

#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/secureboot/TestKey.h"

namespace {

using ::testing::HasSubstr;

const std::string kTool = FERNCLIFF_BINARY_DIR "/bin/ferncliff-secureboot";
const std::string kMicrosoftStore = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";

TEST(SecureBootTool, EnrolsACertificateThatListShows) {
  test::TempFolder folder("ferncliff-secureboot-tool-");
  const std::string work = folder.path().string();
  ferncliff::secureboot::TestKey key =
      ferncliff::secureboot::MakeTestKey(work, "Ferncliff tool test");
  // Standard error is folded into the output, so the words are found on whichever stream the tool
  // prints them, and a failure message shows both.
  test::CommandResult enrol =
      test::RunCommand(kTool + " enroll-db " + kMicrosoftStore + " " + work + "/vars.fd " +
                       key.certificate_file + " --owner 0F5E1C2A-3B4D-4E6F-8091-A2B3C4D5E6F7 2>&1");
  // ASSERT stops the test here, since the list command below needs the file this run writes.
  ASSERT_EQ(enrol.status, 0) << enrol.output;
  EXPECT_THAT(enrol.output, HasSubstr("CN = Ferncliff tool test added to db"));
  test::CommandResult list = test::RunCommand(kTool + " list " + work + "/vars.fd 2>&1");
  ASSERT_EQ(list.status, 0) << list.output;
  // One string spans owner, subject and digest label, so the three must stand side by side in this
  // order. The digest itself is left open because the key is new on each run.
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
  // With a newline on both sides the word must fill a whole line, so a longer line that merely
  // contains it does not pass.
  EXPECT_THAT(run.output, HasSubstr("\nunsigned\n"));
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
