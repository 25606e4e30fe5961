// What firmware and operating systems in the field write into their logs,
// each quirk in a small log of our own: records for no PCR, records for
// only some banks, a CRTM in the hardware, documented EV_NO_ACTION records,
// a header whose vendor size runs past it, a log of another kind.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "eventlog/PcrValues.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

using eventlog::Bytes;
using eventlog::kAlgSha1;
using eventlog::kAlgSha256;
using ferncliff::verify::Verification;
using ::testing::HasSubstr;

constexpr uint32_t kEvSeparator = 4;
constexpr uint32_t kEvEventTag = 6;
constexpr uint32_t kEvPostCode = 1;
constexpr uint32_t kEvSpdmFirmwareBlob = 0x800000E1;

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A crypto-agile log of sha1 and sha256, built record by record, with the
// PCR values a TPM would hold after it (from zero; PCR 0 from `locality`).
class LogBuilder {
 public:
  explicit LogBuilder(uint8_t locality = 0) {
    for (uint16_t bank : {kAlgSha1, kAlgSha256}) {
      for (unsigned pcr = 0; pcr < eventlog::kPcrCount; pcr++) {
        tpm_[bank][pcr] = Bytes(bank == kAlgSha1 ? 20 : 32, 0);
      }
      tpm_[bank][0].back() = locality;
    }
    log_ = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor({kAlgSha1, kAlgSha256}));
  }
  // A record with a digest of its data in each of `banks`; the TPM extends
  // those banks, and `also` others with other digests the log does not
  // show.
  LogBuilder &Add(uint32_t pcr, uint32_t type, const Bytes &data,
                  std::vector<uint16_t> banks = {kAlgSha1, kAlgSha256},
                  std::vector<uint16_t> also = {}) {
    eventlog::Event2 event{pcr, type, {}, data};
    for (uint16_t bank : banks) {
      const Bytes digest = eventlog::Hash(bank, data.data(), data.size());
      event.digests.push_back({bank, digest});
      if (pcr < eventlog::kPcrCount && type != eventlog::kEvNoAction) Extend(bank, pcr, digest);
    }
    for (uint16_t bank : also) Extend(bank, pcr, eventlog::Hash(bank, "unlogged", 8));
    return Raw(event);
  }
  // A record as given: the TPM extends nothing.
  LogBuilder &Raw(const eventlog::Event2 &event) {
    const Bytes record = eventlog::EncodeEvent2(event);
    log_.insert(log_.end(), record.begin(), record.end());
    return *this;
  }
  const Bytes &log() const { return log_; }
  const eventlog::PcrValues &tpm() const { return tpm_; }

 private:
  void Extend(uint16_t bank, uint32_t pcr, const Bytes &digest) {
    tpm_[bank][pcr] = eventlog::Extend(bank, tpm_[bank][pcr], digest);
  }
  Bytes log_;
  eventlog::PcrValues tpm_;
};

// The firmware's usual frame: a CRTM version and separators on PCRs 0-7.
LogBuilder Frame(LogBuilder builder = LogBuilder()) {
  builder.Add(0, 8, Text("1.0"));  // EV_S_CRTM_VERSION
  for (uint32_t pcr = 0; pcr < 8; pcr++) builder.Add(pcr, kEvSeparator, Bytes(4, 0));
  return builder;
}

struct FieldCase {
  const char *name;
  std::function<LogBuilder()> build;
  int exit;
  const char *says;  // a note, a finding or the fault
  // The TPM's values changed before they are compared; null: as built.
  std::function<void(eventlog::PcrValues &)> tpm = nullptr;
};

void PrintTo(const FieldCase &c, std::ostream *out) { *out << c.name; }

Bytes NoActionData(const char *signature, const Bytes &rest) {
  Bytes data(signature, signature + 16);
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}

const FieldCase kFieldCases[] = {
    {"SoundFrame", [] { return Frame(); }, 0, "PCR values compared: sha1 8, sha256 8"},
    {"RecordForNoPcrWithDigestsOfSomeBanks",
     [] {
       LogBuilder b = Frame();
       eventlog::Event2 event{eventlog::kNoPcr,
                              eventlog::kEvNoAction,
                              {{kAlgSha256, Bytes(32, 0x5A)}},
                              Text("Windows-like AIK data")};
       return b.Raw(event);
     },
     0, "1 record for PCR 0xFFFFFFFF (event 10): such records extend nothing"},
    {"RecordsOfOneBankOnPcrsTheOsUses",
     [] {
       LogBuilder b = Frame();
       b.Add(12, kEvEventTag, Text("tag"), {kAlgSha256}, {kAlgSha1});
       return b.Add(13, kEvSeparator, Text("WBCL"), {kAlgSha256}, {kAlgSha1});
     },
     0,
     "2 records (events 10-11) carry no sha1 digest and extend only the banks they name: the log "
     "cannot fully replay sha1 PCRs 12-13"},
    {"RecordOfOneBankJudgedByTheOther",
     [] { return Frame().Add(5, kEvPostCode, Text("x"), {kAlgSha256}, {kAlgSha1}); }, 0,
     "PCR 5 of sha1: the log replays to 0x"},
    {"RecordOfOneBankWhoseOtherBankDiffersToo",
     [] { return Frame().Add(5, kEvPostCode, Text("x"), {kAlgSha256}, {kAlgSha1}); }, 1,
     "PCR 5 of sha256: the log replays to 0x",
     [](eventlog::PcrValues &tpm) { tpm[kAlgSha256][5][0] ^= 1; }},
    {"RecordWithoutAnyDigest",
     [] {
       return Frame().Add(6, kEvPostCode, Text("x"), {}, {kAlgSha1, kAlgSha256});
     },
     1, "and no bank of the log replays PCR 6 fully"},
    {"HcrtmEventStartsPcr0AtLocality4",
     [] {
       LogBuilder b(4);
       b.Add(0, eventlog::kEvEfiHcrtmEvent, Text("HCRTM"));
       return Frame(b);
     },
     0, "PCR 0 is replayed from locality 4: event 1 is an H-CRTM event"},
    {"StartupLocality3",
     [] {
       LogBuilder b(3);
       b.Add(0, eventlog::kEvNoAction, NoActionData("StartupLocality", {3}), {});
       return Frame(b);
     },
     0, "PCR values compared: sha1 8, sha256 8"},
    {"Sp800155Event3",
     [] {
       LogBuilder b;
       b.Add(0, eventlog::kEvNoAction, NoActionData("SP800-155 Event3", Bytes(40, 0x31)), {});
       return Frame(b);
     },
     0, "Findings: none"},
    {"NeverExtendedBankInThePcrValues", [] { return Frame(); }, 0,
     "the PCR values have a sha384 bank, which the log does not replay: its PCRs 0-7 hold their "
     "reset values",
     [](eventlog::PcrValues &tpm) {
       for (unsigned pcr = 0; pcr < 24; pcr++) tpm[eventlog::kAlgSha384][pcr] = Bytes(48, 0);
     }},
    {"ExtendedBankTheLogLacks", [] { return Frame(); }, 1,
     "the PCR values have a sha384 bank, which the log does not replay",
     [](eventlog::PcrValues &tpm) { tpm[eventlog::kAlgSha384][4] = Bytes(48, 0x44); }},
    {"DriverRecordWithoutABank",
     [] {
       Bytes record(228, 0);
       return Frame().Add(2, kEvSpdmFirmwareBlob, record, {kAlgSha256}, {kAlgSha1});
     },
     1, "the record carries no sha1 digest: the driver logs one for every bank of the log"},
    {"VendorSizePastTheHeaderEvent", [] { return Frame(); }, 2,
     "the header event's vendorInfoSize gives 8 bytes of vendor information, but only 0 bytes "
     "of the event (37 bytes by its EventSize) follow it"},
    {"ConfidentialComputingLog", [] { return Frame(); }, 2,
     "this is a Confidential Computing event log, not a TPM event log"},
};

class FieldLog : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldLog, IsReadAndJudgedAsTheFieldWritesIt) {
  const FieldCase &c = GetParam();
  const LogBuilder built = c.build();
  Bytes log = built.log();
  // Two cases change the header as the field does: its last byte is the
  // vendor information's size; a Confidential Computing log's header is
  // for register 1.
  if (std::string(c.name) == "VendorSizePastTheHeaderEvent") log[68] = 8;
  if (std::string(c.name) == "ConfidentialComputingLog") log[0] = 1;
  eventlog::PcrValues tpm = built.tpm();
  if (c.tpm) c.tpm(tpm);

  Verification v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                                ferncliff::verify::Format::kAuto, "field");
  if (!v.malformed()) ferncliff::verify::ComparePcrs(v, tpm, "pcrs.yaml");
  std::string text;
  for (const std::string &note : v.notes) text += note + "\n";
  for (const auto &finding : v.findings) text += finding.Text() + "\n";
  text += v.log.Error() + "\n";
  if (v.pcrs_compared) {
    text += "PCR values compared:";
    for (const auto &[bank, count] : *v.pcrs_compared) {
      text += " " + eventlog::BankName(bank) + " " + std::to_string(count) + ",";
    }
    text.back() = '\n';
  }
  if (v.findings.empty()) text += "Findings: none\n";
  EXPECT_EQ(v.ExitStatus(), c.exit) << text;
  EXPECT_THAT(text, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldLog, ::testing::ValuesIn(kFieldCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FieldLog, RecordForNoPcrShowsNoneInItsColumnOfTheReport) {
  LogBuilder b = Frame();
  b.Raw({eventlog::kNoPcr, eventlog::kEvNoAction, {{kAlgSha256, Bytes(32, 0x5A)}}, Text("AIK")});
  const Verification v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(b.log()),
                                                      ferncliff::verify::Format::kAuto, "field");
  EXPECT_THAT(ferncliff::verify::TextReport(v),
              ::testing::ContainsRegex("\n +10 +[0-9]+ none  EV_NO_ACTION "));
}

TEST(FieldLog, Sha1LogRecordForNoPcrMayCarryADigest) {
  eventlog::Sha1Event record;
  record.pcr = eventlog::kNoPcr;
  record.type = eventlog::kEvNoAction;
  record.digest = Bytes(20, 0x77);
  record.data = Text("AIK");
  eventlog::Sha1Event separator;
  separator.pcr = 4;
  separator.type = kEvSeparator;
  separator.data = Bytes(4, 0);
  separator.digest = eventlog::Hash(kAlgSha1, separator.data.data(), 4);
  Bytes log = eventlog::EncodeSha1Event(separator);
  const Bytes second = eventlog::EncodeSha1Event(record);
  log.insert(log.end(), second.begin(), second.end());
  Verification v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                                ferncliff::verify::Format::kAuto, "field");
  EXPECT_EQ(v.ExitStatus(), 0) << v.log.Error();
  EXPECT_THAT(v.notes, ::testing::Contains(HasSubstr("1 record for PCR 0xFFFFFFFF (event 1)")));

  // On a PCR, an EV_NO_ACTION record still carries a zero digest.
  Bytes on_pcr = log;
  const uint8_t pcr5[4] = {5, 0, 0, 0};
  std::copy(pcr5, pcr5 + 4, on_pcr.begin() + 36);  // the second record's PCR index
  Verification refused = ferncliff::verify::VerifyLog(ferncliff::verify::Input(on_pcr),
                                                      ferncliff::verify::Format::kAuto, "field");
  EXPECT_THAT(refused.log.Error(), HasSubstr("EV_NO_ACTION record with a non-zero digest"));
}

}  // namespace
