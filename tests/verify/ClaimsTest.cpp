// What the report's summary claims rests on what the log binds: a Secure
// Boot state only from a SecureBoot variable event on PCR 7 whose every
// digest is the hash of the whole variable, boot applications only from
// PCR 4. Each case is a log of a machine whose Secure Boot was disabled,
// with an event added or retyped as a forger would (the type is not
// extended), compared with the genuine log's PCR values: none may read
// "enabled", and each forged SecureBoot event is a finding.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tests/support/ByteWriter.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

using eventlog::Bytes;
using eventlog::kAlgSha1;
using eventlog::kAlgSha256;
using ferncliff::verify::Verification;
using test::ByteWriter;
using ::testing::HasSubstr;

constexpr uint32_t kEvSeparator = 0x04, kEvIpl = 0x0D;
constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                   kEvEfiBootServicesApplication = 0x80000003;
constexpr uint32_t kNoPcr = 0xFFFFFFFF;

// EFI_GLOBAL_VARIABLE and shim's variable GUID, as they are laid out.
const Bytes kGlobalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
const Bytes kShimLock = {0x50, 0xAB, 0x5D, 0x60, 0x46, 0xE0, 0x00, 0x43,
                         0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23};

Bytes Variable(const Bytes &guid, std::string_view name, const Bytes &data) {
  return ByteWriter().Raw(guid).U64(name.size()).U64(data.size()).Ucs2(name).Raw(data).bytes;
}

struct Record {
  uint32_t pcr;
  uint32_t type;
  Bytes data;
  Bytes hashed = {};                                // what the digests are of; the data when empty
  std::optional<std::vector<uint16_t>> banks = {};  // the banks it has digests of; all when unset
};

// A crypto-agile log of these banks, or a SHA-1 log when `banks` is only
// sha1 and `sha1_format` is set.
Bytes Log(const std::vector<uint16_t> &banks, const std::vector<Record> &records,
          bool sha1_format = false) {
  Bytes log = sha1_format ? Bytes{} : eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor(banks));
  for (const Record &r : records) {
    const Bytes &hashed = r.hashed.empty() ? r.data : r.hashed;
    Bytes record;
    if (sha1_format) {
      record = eventlog::EncodeSha1Event(
          {r.pcr, r.type, eventlog::Hash(kAlgSha1, hashed.data(), hashed.size()), r.data});
    } else {
      eventlog::Event2 event{r.pcr, r.type, {}, r.data};
      for (uint16_t bank : r.banks ? *r.banks : banks) {
        event.digests.push_back({bank, eventlog::Hash(bank, hashed.data(), hashed.size())});
      }
      record = eventlog::EncodeEvent2(event);
    }
    log.insert(log.end(), record.begin(), record.end());
  }
  return log;
}

Verification Verify(const Bytes &log) {
  return ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                      ferncliff::verify::Format::kAuto, "test");
}

const Bytes kSecureBootOff = Variable(kGlobalVariable, "SecureBoot", {0});
const Bytes kSecureBootOn = Variable(kGlobalVariable, "SecureBoot", {1});
// \EFI\BOOT\BOOTX64.EFI as an image load's device path.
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
const Bytes kImage =
    ByteWriter().U64(0x7E000000).U64(4096).U64(0).U64(kFilePath.size()).Raw(kFilePath).bytes;

// The boot of a machine with Secure Boot disabled: SecureBoot = 0 on PCR 7,
// a separator on each of PCRs 0-7, the boot loader on PCR 4, and shim's
// MokListTrusted on PCR 14 (EV_IPL, its digest the hash of its one byte).
std::vector<Record> Genuine() {
  std::vector<Record> records = {{7, kEvEfiVariableDriverConfig, kSecureBootOff}};
  for (uint32_t pcr = 0; pcr < 8; pcr++) records.push_back({pcr, kEvSeparator, Bytes(4, 0)});
  records.push_back({4, kEvEfiBootServicesApplication, kImage, Bytes(1, 0x42)});
  records.push_back({14, kEvIpl, Variable(kShimLock, "MokListTrusted", {1}), Bytes{1}});
  return records;
}

// The forged event first: the state is taken from the first bound one.
std::vector<Record> With(std::vector<Record> records, const Record &added) {
  records.insert(records.begin(), added);
  return records;
}

struct ClaimCase {
  const char *name;
  std::vector<uint16_t> banks;
  std::vector<Record> records;
  bool sha1_format;
  const char *secure_boot;          // the summary's line starts so
  std::vector<const char *> kinds;  // every finding's kind, in order
  size_t boot_applications;
  bool own_values = false;  // the PCR values are the case's own log's, not the genuine one's
};

class Claims : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(Claims, RestOnlyOnWhatTheLogBinds) {
  const ClaimCase &c = GetParam();
  // The PCR values of the genuine boot, in the sha256 bank only (as a TPM
  // whose other banks the forger leaves out would be read).
  const Verification genuine =
      Verify(Log(c.banks, c.own_values ? c.records : Genuine(), c.sha1_format));
  ASSERT_EQ(genuine.ExitStatus(), c.own_values ? genuine.ExitStatus() : 0);
  eventlog::PcrValues values;
  const uint16_t compared = c.sha1_format ? kAlgSha1 : kAlgSha256;
  for (unsigned pcr = 0; pcr < 24; pcr++) values[compared][pcr] = genuine.Pcrs().at(compared)[pcr];

  Verification v = Verify(Log(c.banks, c.records, c.sha1_format));
  ferncliff::verify::ComparePcrs(v, values, "pcrs.yaml");
  std::vector<std::string> kinds, expected(c.kinds.begin(), c.kinds.end());
  std::string said;
  for (const auto &finding : v.findings) {
    kinds.push_back(ferncliff::verify::FindingKindName(finding.kind));
    said += finding.Text() + "\n";
  }
  EXPECT_EQ(kinds, expected) << said;
  const std::string text = ferncliff::verify::TextReport(v);
  EXPECT_THAT(text, HasSubstr(std::string("  Secure Boot: ") + c.secure_boot)) << text;
  EXPECT_EQ(v.summary.boot_applications.size(), c.boot_applications);
  const nlohmann::json json = nlohmann::json::parse(ferncliff::verify::JsonReport(v));
  EXPECT_NE(json["summary"]["secure_boot"]["enabled"], true);
  EXPECT_EQ(json["summary"]["boot_applications"].size(), c.boot_applications);
}

const std::vector<uint16_t> kSha256 = {kAlgSha256};
const std::vector<uint16_t> kSha1AndSha256 = {kAlgSha1, kAlgSha256};

INSTANTIATE_TEST_SUITE_P(
    Forged, Claims,
    ::testing::Values(
        ClaimCase{"GenuineDisabled", kSha256, Genuine(), false, "disabled (SecureBoot 0", {}, 1},
        // Firmware measures SecureBoot with no data when the variable is absent.
        ClaimCase{"SecureBootAbsent",
                  kSha256,
                  [] {
                    std::vector<Record> records = Genuine();
                    records[0].data = Variable(kGlobalVariable, "SecureBoot", {});
                    return records;
                  }(),
                  false,
                  "disabled, the variable absent (SecureBoot measured with no data; SetupMode not "
                  "measured",
                  {"pcr"},
                  1},
        ClaimCase{"EnabledOnNoPcr",
                  kSha256,
                  With(Genuine(), {kNoPcr, kEvEfiVariableDriverConfig, kSecureBootOn}),
                  false,
                  "disabled",
                  {"secure-boot"},
                  1},
        ClaimCase{"EnabledOnPcr1",
                  kSha256,
                  With(Genuine(), {1, kEvEfiVariableDriverConfig, kSecureBootOn}),
                  false,
                  "disabled",
                  {"secure-boot", "pcr"},
                  1},
        ClaimCase{"EnabledOnPcr30",
                  kSha256,
                  With(Genuine(), {30, kEvEfiVariableDriverConfig, kSecureBootOn}),
                  false,
                  "disabled",
                  {"secure-boot"},
                  1},
        ClaimCase{"EnabledOnPcr7WithNoDigests",
                  kSha256,
                  With(Genuine(), {7, kEvEfiVariableDriverConfig, kSecureBootOn, {}, {{}}}),
                  false,
                  "disabled",
                  {"secure-boot"},
                  1},
        // The sha1 bank the PCR values lack is all it extends: the sha256
        // PCR 7 compared is the genuine one.
        ClaimCase{"EnabledOnPcr7InABankThePcrValuesLack",
                  kSha1AndSha256,
                  With(Genuine(), {7, kEvEfiVariableDriverConfig, kSecureBootOn, {}, {{kAlgSha1}}}),
                  false,
                  "disabled",
                  {"secure-boot"},
                  1},
        // The genuine SecureBoot = 0 retyped, and shim's MokListTrusted
        // (on PCR 14, its digest the hash of its one byte) retyped and
        // renamed to SecureBoot = 1.
        ClaimCase{"RetypedEvents",
                  kSha256,
                  [] {
                    std::vector<Record> records = Genuine();
                    records[0].type = kEvEfiVariableBoot;
                    records.back() = {14, kEvEfiVariableDriverConfig, kSecureBootOn, Bytes{1}};
                    return records;
                  }(),
                  false,
                  "not measured",
                  {"data", "secure-boot", "secure-boot"},
                  1},
        ClaimCase{
            "ASecondDifferentMeasurementOnPcr7",
            kSha256,
            [] {
              std::vector<Record> records = Genuine();
              records.insert(records.begin() + 1, {7, kEvEfiVariableDriverConfig, kSecureBootOn});
              return records;
            }(),
            false,
            "disabled",
            {"secure-boot", "pcr"},
            1},
        ClaimCase{"TheSameMeasuredTwice",
                  kSha256,
                  With(Genuine(), {7, kEvEfiVariableDriverConfig, kSecureBootOff}),
                  false,
                  "disabled",
                  {"pcr"},
                  1},
        // TCG 1.2 firmware measured the driver configuration's data alone.
        ClaimCase{"DataAloneInASha1Log",
                  {kAlgSha1},
                  [] {
                    std::vector<Record> records = Genuine();
                    records[0].hashed = Bytes{0};
                    return records;
                  }(),
                  true,
                  "disabled (SecureBoot 0",
                  {},
                  1,
                  true},
        ClaimCase{"DataAloneInACryptoAgileLog",
                  kSha256,
                  [] {
                    std::vector<Record> records = Genuine();
                    records[0].hashed = Bytes{0};
                    return records;
                  }(),
                  false,
                  "not measured",
                  {"data", "secure-boot"},
                  1,
                  true},
        ClaimCase{"BootApplicationOnNoPcr",
                  kSha256,
                  With(Genuine(), {kNoPcr, kEvEfiBootServicesApplication, kImage, Bytes(1, 0x43)}),
                  false,
                  "disabled",
                  {},
                  1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
