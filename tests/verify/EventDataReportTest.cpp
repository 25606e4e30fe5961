// The verifier on the firmware's own events, in small logs of our own:
// data changed with its digest kept is a finding naming the event, the
// other forms the field hashes pass and are said, and the report shows
// the summary of the boot and what each event's data says.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tests/support/ByteWriter.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

using eventlog::Bytes;
using eventlog::kAlgSha256;
using ferncliff::verify::FindingKind;
using ferncliff::verify::Verification;
using test::ByteWriter;
using ::testing::HasSubstr;

constexpr uint32_t kEvSeparator = 0x04, kEvSCrtmVersion = 0x08, kEvNoAction = 0x03,
                   kEvEventTag = 0x06, kEvIpl = 0x0D;
constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                   kEvEfiBootServicesApplication = 0x80000003, kEvEfiAction = 0x80000007;

// The EFI global variable GUID in its stored byte order, with the first three fields
// little-endian.
const Bytes kGlobalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};

// Builds the data of a variable event: GUID, name length, data length, name, data. The name length
// counts characters and not bytes, so "Boot0001" is 8 although it takes 16 bytes, and the name has
// no terminator.
Bytes Variable(std::string_view name, const Bytes &data) {
  return ByteWriter()
      .Raw(kGlobalVariable)
      .U64(name.size())
      .U64(data.size())
      .Ucs2(name)
      .Raw(data)
      .bytes;
}

// Boot0001: "Shell", the file \EFI\BOOT\BOOTX64.EFI.
const Bytes kFilePath = ByteWriter()
                            .U8(4)
                            .U8(4)
                            .U16(4 + 44)
                            .Ucs2("\\EFI\\BOOT\\BOOTX64.EFI")
                            .U16(0)
                            .U8(0x7F)
                            .U8(0xFF)
                            .U16(4)
                            .bytes;
// Attributes 1 marks the option active. Then come the length of the device path, the description
// with its terminating zero, and the path. The path is 52 bytes: a 48-byte file node, of which 44
// are the 21 characters and their terminator, and a 4-byte end node.
const Bytes kLoadOption =
    ByteWriter().U32(1).U16((uint16_t)kFilePath.size()).Ucs2("Shell").U16(0).Raw(kFilePath).bytes;

// One event to be encoded. Leaving hashed empty gives a digest that agrees with the data; filling
// it gives one made from other bytes, which is how the tests make changed data.
struct Record {
  uint32_t pcr;
  uint32_t type;
  Bytes data;
  Bytes hashed;  // what the sha256 digest is of; the data when empty
};

// A sha256 log of these records after the header (EV_NO_ACTION records
// with the zero digest they carry).
Bytes Log(const std::vector<Record> &records) {
  // The header event comes first and is not counted by the verifier's messages as event 1: the
  // first record here is event 1.
  Bytes log = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor({kAlgSha256}));
  for (const Record &r : records) {
    const Bytes &hashed = r.hashed.empty() ? r.data : r.hashed;
    const Bytes digest = r.type == kEvNoAction
                             ? Bytes(32, 0)
                             : eventlog::Hash(kAlgSha256, hashed.data(), hashed.size());
    const eventlog::Event2 event{r.pcr, r.type, {{kAlgSha256, digest}}, r.data};
    const Bytes record = eventlog::EncodeEvent2(event);
    log.insert(log.end(), record.begin(), record.end());
  }
  return log;
}

Verification Verify(const Bytes &log) {
  return ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                      ferncliff::verify::Format::kAuto, "test");
}

// Joins the parse error, the findings and the notes, so that a case can look for its sentence
// without knowing where it is said, and a failed check shows everything.
std::string Said(const Verification &v) {
  std::string text = v.log.Error();
  for (const auto &finding : v.findings) text += finding.Text() + "\n";
  for (const auto &note : v.notes) text += note + "\n";
  return text;
}

// The expected result for one log: exit status 1 when a finding is due, 0 when the difference is
// accepted and mentioned in a note.
struct DataCase {
  const char *name;
  std::vector<Record> records;
  int status;
  const char *said;  // in a finding or a note
};

class EventDataCheck : public ::testing::TestWithParam<DataCase> {};

// The last check ties the status to its cause: a data finding must be there exactly when the
// status is 1, so a log that fails for another reason does not pass.
TEST_P(EventDataCheck, IsAFindingOnlyWhenNoFormMatches) {
  const Verification v = Verify(Log(GetParam().records));
  EXPECT_EQ(v.ExitStatus(), GetParam().status) << Said(v);
  EXPECT_THAT(Said(v), HasSubstr(GetParam().said));
  const bool data_finding = std::any_of(v.findings.begin(), v.findings.end(),
                                        [](const auto &f) { return f.kind == FindingKind::kData; });
  EXPECT_EQ(data_finding, GetParam().status == 1);
}

// The first four cases keep the digest of other data and must be findings. The escape and bell
// characters in a variable name have to come out as \x1b and \x07, so that a log cannot control
// the terminal. The last two differ from their digest as well but are accepted: one digest covers
// just the load option, and the other follows a StartupLocality event that gives locality 3.
INSTANTIATE_TEST_SUITE_P(
    Logs, EventDataCheck,
    ::testing::Values(
        DataCase{
            "ChangedSeparatorIsNamed",
            {{7, kEvSeparator, {0, 0, 0, 0}, {}}, {4, kEvSeparator, {1, 0, 0, 0}, {0, 0, 0, 0}}},
            1,
            "event 2: the data of this EV_SEPARATOR event (PCR 4) does not hash to its "
            "sha256 digest in any form its type allows"},
        DataCase{"ChangedSecureBootValueNamesTheVariable",
                 {{7, kEvEfiVariableDriverConfig, Variable("SecureBoot", {0}),
                   Variable("SecureBoot", {1})}},
                 1,
                 "(variable \"SecureBoot\", PCR 7)"},
        DataCase{"CraftedVariableNameIsEscapedInTheFinding",
                 {{7, kEvEfiVariableDriverConfig, Variable("\x1b]2;x\a", {0}), Variable("A", {1})}},
                 1,
                 "(variable \"\\x1b]2;x\\x07\", PCR 7)"},
        DataCase{"ChangedActionStringIsNamed",
                 {{4, kEvEfiAction, ByteWriter().Ascii("Calling EFI Application").bytes,
                   ByteWriter().Ascii("Returning from EFI Application").bytes}},
                 1,
                 "event 1: the data of this EV_EFI_ACTION event"},
        DataCase{"BootOptionHashedAloneAgreesAndIsSaid",
                 {{1, kEvEfiVariableBoot, Variable("Boot0001", kLoadOption), kLoadOption}},
                 0,
                 "EV_EFI_VARIABLE_BOOT event 1: its digests are the hash of the variable's data "
                 "alone"},
        DataCase{"VersionTheHardwareCrtmMeasuredIsNotChecked",
                 {{0, kEvNoAction, ByteWriter().Ascii("StartupLocality").U8(0).U8(3).bytes, {}},
                  {0, kEvSCrtmVersion, ByteWriter().Ucs2("2.5.1").U16(0).bytes,
                   ByteWriter().Ascii("the ACM's structure").bytes}},
                 0,
                 "EV_S_CRTM_VERSION event 2: the data is not checked against the digest: the "
                 "CRTM started in locality 3 or 4"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EventDataReport, SummaryAtTheTopAndEachEventsDataBelowIt) {
  const Bytes image =
      ByteWriter().U64(0x7E000000).U64(0x1000).U64(0).U64(kFilePath.size()).Raw(kFilePath).bytes;
  std::vector<Record> records = {{7, kEvEfiVariableDriverConfig, Variable("SecureBoot", {1}), {}},
                                 {1, kEvEfiVariableBoot, Variable("Boot0001", kLoadOption), {}}};
  for (uint32_t pcr = 0; pcr < 8; pcr++) records.push_back({pcr, kEvSeparator, Bytes(4, 0), {}});
  records.push_back({4, kEvEfiBootServicesApplication, image, Bytes(1, 0)});
  const Verification v = Verify(Log(records));
  ASSERT_EQ(v.ExitStatus(), 0) << Said(v);

  const std::string text = ferncliff::verify::TextReport(v);
  const size_t summary = text.find("Summary:\n");
  const size_t events = text.find(" event    offset");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(summary, events);
  EXPECT_THAT(text, HasSubstr("  Secure Boot: enabled (SecureBoot 1, SetupMode not measured"));
  EXPECT_THAT(text, HasSubstr("  Boot applications: 1 [PCR 4: not attested, no quote or PCR "
                              "values]\n    event 11, PCR 4: \\EFI\\BOOT\\BOOTX64.EFI\n"));
  EXPECT_THAT(text, HasSubstr("  Separators per PCR 0-7: 1, 1, 1, 1, 1, 1, 1, 1 [PCRs 0-7: not "
                              "attested, no quote or PCR values]\n"
                              "  Error separators: none [PCRs 0-7: not attested"));
  EXPECT_THAT(text, HasSubstr("EV_EFI_VARIABLE_BOOT"));
  EXPECT_THAT(text, HasSubstr("          the data hashes to the event's digest: sha256 yes\n"
                              "          variable: \"Boot0001\"\n"));
  EXPECT_THAT(text, HasSubstr("            description: \"Shell\"\n"
                              "            device path: \\EFI\\BOOT\\BOOTX64.EFI\n"));

  const nlohmann::json json = nlohmann::json::parse(ferncliff::verify::JsonReport(v));
  EXPECT_EQ(json["summary"]["secure_boot"]["enabled"], true);
  EXPECT_EQ(json["summary"]["boot_applications"][0]["event"], 11);
  EXPECT_EQ(json["summary"]["separators"], nlohmann::json::parse("[1, 1, 1, 1, 1, 1, 1, 1]"));
  const nlohmann::json &boot = json["events"][1];
  EXPECT_EQ(boot["data_check"]["result"], "match");
  EXPECT_EQ(boot["data_check"]["banks"]["sha256"]["form"], "the event data");
  EXPECT_EQ(boot["decoded"]["load_option"]["description"], "Shell");
  EXPECT_FALSE(json["events"][10].contains("data_check"));  // the image: not applicable
  EXPECT_EQ(json["events"][10]["decoded"]["location"], 0x7E000000);
}

// What the field's Windows and systemd-boot logs carry, in a log of our own:
// Windows' boot configuration on PCR 12 and its trust point on no PCR,
// systemd-boot's UTF-16 command line on PCR 8 (its NUL a byte short), and a
// BootOrder with the Boot#### variables packed after it.
TEST(EventDataReport, WindowsAndSystemdBootEventsReadAsText) {
  auto sipa = [](uint32_t type, const Bytes &value) {
    return ByteWriter().U32(type).U32((uint32_t)value.size()).Raw(value).bytes;
  };
  const Bytes boundary = sipa(
      0x40010001,
      ByteWriter()
          .Raw(sipa(0x00020002, ByteWriter().U64(120).bytes))
          .Raw(sipa(0x40010003,
                    sipa(0x00070001, ByteWriter().Ucs2("\\Windows\\winload.efi").U16(0).bytes)))
          .bytes);
  const Bytes aik =
      sipa(0xC0010004, sipa(0x80080003, ByteWriter().Ucs2("Windows AIK").U16(0).bytes));
  const Bytes command_line = ByteWriter().Ucs2("root=/dev/sda2 quiet").U8(0).bytes;
  const Bytes packed =
      ByteWriter().Raw(Variable("BootOrder", {1, 0})).Raw(Variable("Boot0001", kLoadOption)).bytes;
  const Verification v = Verify(Log({{12, kEvEventTag, boundary, {}},
                                     {0xFFFFFFFF, kEvNoAction, aik, {}},
                                     {8, kEvIpl, command_line, {}},
                                     {1, kEvEfiVariableBoot, packed, {}}}));
  ASSERT_EQ(v.ExitStatus(), 0) << Said(v);
  const std::string text = ferncliff::verify::TextReport(v);
  EXPECT_THAT(text,
              HasSubstr("          SIPA event 1:\n"
                        "            type: 0x40010001 (SIPAEVENT_TRUSTBOUNDARY)\n"
                        "            SIPA event 1:\n"
                        "              type: 0x20002 (SIPAEVENT_BOOTCOUNTER)\n"
                        "              value: 120\n"
                        "            SIPA event 2:\n"
                        "              type: 0x40010003 (SIPAEVENT_LOADEDMODULE_AGGREGATION)\n"
                        "              SIPA event 1:\n"
                        "                type: 0x70001 (SIPAEVENT_FILEPATH)\n"
                        "                value: \"\\Windows\\winload.efi\"\n"));
  EXPECT_THAT(text, HasSubstr("none  EV_NO_ACTION                         40  sha256:0000"));
  EXPECT_THAT(text, HasSubstr("            type: 0xc0010004 (SIPAEVENT_TRUSTPOINT_AGGREGATION)\n"
                              "            SIPA event 1:\n"
                              "              type: 0x80080003 (SIPAEVENT_AIKID)\n"
                              "              value: \"Windows AIK\"\n"));
  EXPECT_THAT(text, HasSubstr("          UCS-2 string: \"root=/dev/sda2 quiet\"\n"));
  EXPECT_THAT(text, HasSubstr("          following variable 1:\n"
                              "            variable: \"Boot0001\"\n"));

  const nlohmann::json json = nlohmann::json::parse(ferncliff::verify::JsonReport(v));
  const nlohmann::json &module = json["events"][0]["decoded"]["sipa_events"][0]["sipa_events"][1];
  EXPECT_EQ(module["type_name"], "SIPAEVENT_LOADEDMODULE_AGGREGATION");
  EXPECT_EQ(module["sipa_events"][0]["value"], "\\Windows\\winload.efi");
  EXPECT_EQ(json["events"][1]["decoded"]["sipa_events"][0]["sipa_events"][0]["value"],
            "Windows AIK");
  EXPECT_EQ(json["events"][2]["decoded"]["ucs2_string"], "root=/dev/sda2 quiet");
  EXPECT_EQ(json["events"][3]["decoded"]["following_variables"][0]["load_option"]["description"],
            "Shell");
}

}  // namespace
