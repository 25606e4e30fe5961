// The verifier's checks on logs of simulated boots: what it decodes and
// replays, the driver records it judges, the PCR values and machine events
// it compares, and a long log checked bank by bank side by side.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "eventlog/PcrValues.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-verify/Reference.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

using eventlog::Bytes;
using ferncliff::verify::FindingKind;
using ferncliff::verify::Verification;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The build must define FERNCLIFF_SOURCE_DIR as a string literal: the machine files are read from
// the source tree, whatever directory the tests run in.
const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";

// kAuto leaves the choice of format to the verifier, so the one helper serves the crypto-agile
// logs and the SHA-1 log of the TCG 1.2 protocol alike.
Verification Verify(const Bytes &log) {
  return ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                      ferncliff::verify::Format::kAuto, "test");
}

// One line for each finding, in the order the verifier made them, and an empty string when there
// are none. Tests search it for a substring and also print it when an expectation fails.
std::string Findings(const Verification &v) {
  std::string text;
  for (const auto &finding : v.findings) text += finding.Text() + "\n";
  return text;
}

// A crypto-agile log made again from decoded records, after `edit`.
Bytes Rebuilt(const Bytes &log, const std::function<void(std::vector<eventlog::Event2> &)> &edit) {
  // The header is decoded into spec_id, apart from the events, so index 0 of the list given to
  // `edit` is what the reports call event 1, and index 2 is event 3.
  eventlog::CryptoAgileLog decoded = eventlog::DecodeCryptoAgileLog(log);
  edit(decoded.events);
  Bytes out = eventlog::EncodeSpecIdEvent(decoded.spec_id);
  for (const eventlog::Event2 &event : decoded.events) {
    // Each record is encoded after the edit, from the vectors as they now stand. Data cut to 200
    // bytes or a digest taken away therefore still gives a log that can be read to its end.
    Bytes record = eventlog::EncodeEvent2(event);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// The event's digests made right for its data's measurement.
void Rehash(eventlog::Event2 &event) {
  // The digests cover the 96 bytes from offset 128 (128 to 223), not the whole record. An edit
  // elsewhere leaves them as they were. The data must have at least 224 bytes, as nothing here
  // checks its size.
  for (eventlog::DigestValue &value : event.digests) {
    value.digest = eventlog::Hash(value.alg, event.data.data() + 128, 96);
  }
}

// Boots the default machine anew for each test and keeps the log and the TPM's PCR values as the
// two sides to compare. Tests change copies of them or build new logs from them.
class DefaultMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ferncliff::LoadMachineFile(kExamples + "default.json");
    // One simulated machine at a time: the boot is over before a test
    // boots the machine again for its reference events.
    ferncliff::BootSession session(config_);
    // The boot must have run before the log and the PCR values are taken. Both are copied into
    // fields because the session ends with this function.
    session.Run();
    log_ = session.tcg2()->Log();
    pcrs_ = session.tcg2()->Pcrs();
  }
  ferncliff::MachineConfig config_;
  Bytes log_;
  // From a bank's algorithm to its PCR values, indexed by PCR number.
  std::map<uint16_t, eventlog::PcrBank> pcrs_;
};

// Decoded records are held against the machine's description, and the replay against the simulated
// TPM, so neither side of a comparison comes from the verifier itself.
TEST_F(DefaultMachine, DecodesEveryDimmOfTheMachineAndReplaysToTheTpmsPcrs) {
  Verification v = Verify(log_);

  EXPECT_EQ(v.ExitStatus(), 0) << Findings(v) << v.log.Error();
  // An assertion, not an expectation: with a wrong count the loop below would compare too few or
  // the wrong records.
  ASSERT_EQ(v.driver_events.size(), 9u);
  for (const auto &driver : v.driver_events) {
    const eventlog::PmemRecord &r = driver.record;
    SCOPED_TRACE(std::to_string(r.socket()) + "/" + std::to_string(r.channel()) + "/" +
                 std::to_string(r.dimm()));
    // The DIMM is looked up by the slot the record itself names, so a slot decoded wrongly would
    // bring up another DIMM's identity and measurement.
    const sim::DimmDescription &dimm = config_.memory.Dimm(r.socket(), r.channel(), r.dimm());
    // Identity A takes 5 bytes at offset 60, identity B 4 bytes at 78, and identity C the 30 bytes
    // right after it, from 82 to 111.
    EXPECT_EQ(Bytes(r.data + 60, r.data + 65),
              Bytes(dimm.identity_a.begin(), dimm.identity_a.end()));
    EXPECT_EQ(Bytes(r.data + 78, r.data + 82),
              Bytes(dimm.identity_b.begin(), dimm.identity_b.end()));
    EXPECT_EQ(Bytes(r.data + 82, r.data + 112),
              Bytes(dimm.identity_c.begin(), dimm.identity_c.end()));
    EXPECT_EQ(Bytes(r.measurement(), r.measurement() + 96),
              Bytes(dimm.measurement.begin(), dimm.measurement.end()));
    EXPECT_TRUE(driver.problems.empty());
    EXPECT_THAT(v.Checks(driver), ::testing::Each(ferncliff::verify::DigestCheck::kMatch));
  }
  EXPECT_EQ(v.Pcrs(), pcrs_);
  // A bitset prints its highest bit first: PCRs 23 to 3 give the 21 zeros, and "100" is PCR 2 set
  // with PCRs 1 and 0 clear.
  EXPECT_EQ(v.extended.to_string(), std::string(21, '0') + "100");
}

TEST_F(DefaultMachine, TextShowsEachRecordBelowItsEvent) {
  std::string text = ferncliff::verify::TextReport(Verify(log_));
  for (const char *part :
       {"     1        69    2  EV_EFI_SPDM_FIRMWARE_BLOB           228  sha256:8bc31c07",
        "          socket 0, channel 0, DIMM 0: the measurement hashes to the event's digest: "
        "sha256 yes, sha384 yes",
        "signature \"Tavir ORLAN Sec\", version 0, length 228, hash algorithm 2, device type "
        "0x80000000, device path length 20, device path node type 1, device path node subtype 4",
        "vendor GUID 429BDC67-5159-4916-932A-2EDE73771EDC",
        "identity A 01ab34cd56, identity B 2024c110, identity C \"PMEM-0000-0001\"",
        "  sha256:\n    2 : 0x", "Findings: none",
        "  Driver's DIMMs: 9 [PCR 2: not attested, no quote or PCR values]\n    socket 0: channel "
        "0 DIMM 0, channel 1 DIMM 1, channel 3 DIMM 0, "
        "channel 3 DIMM 1\n    socket 1: channel 1 DIMM 0, channel 4 DIMM 0\n"}) {
    EXPECT_THAT(text, HasSubstr(part));
  }
}

// ---------------------------------------------------------------------------
// Driver records that are not as the driver writes them.

struct RecordCase {
  const char *name;
  // Applied to the log's third event, which describes socket 0, channel 3, DIMM 0.
  std::function<void(eventlog::Event2 &)> edit;
  // The kind of the first finding. The text below may stand in any finding of the log.
  FindingKind kind;
  const char *finding;
};

// Makes the test framework print a case by its name; without it, it would dump the struct's bytes.
std::ostream &operator<<(std::ostream &os, const RecordCase &c) { return os << c.name; }

// The first case changes a byte inside the measurement and leaves the digests alone, so the digest
// check must fail. The field cases rehash, so that the record's fields are what is judged.
// ShortRecord does not: its 200 bytes end before the measurement does.
const RecordCase kRecordCases[] = {
    {"MeasurementByteChanged", [](eventlog::Event2 &e) { e.data[150] ^= 1; }, FindingKind::kDigest,
     "event 3: the sha256 digest 0x2c36e326"},
    {"WrongSignature",
     [](eventlog::Event2 &e) {
       e.data[0] = 'X';
       Rehash(e);
     },
     FindingKind::kRecord, "signature is \"Xavir ORLAN Sec\"; the driver writes"},
    {"LengthFieldWrong",
     [](eventlog::Event2 &e) {
       // The low byte of the length field at offset 18. 228 fits in one byte, so this alone turns
       // it into 200.
       e.data[18] = 200;
       Rehash(e);
     },
     FindingKind::kRecord, "length is 200; the driver writes 228"},
    {"ShortRecord", [](eventlog::Event2 &e) { e.data.resize(200); }, FindingKind::kRecord,
     "the record has 200 bytes; the driver's record has 228"},
    {"VendorGuidWrong",
     [](eventlog::Event2 &e) {
       // The GUID's first number is stored low byte first: 0x67 with all its bits flipped is 0x98,
       // so 429BDC67 is reported as 429BDC98.
       e.data[36] ^= 0xFF;
       Rehash(e);
     },
     FindingKind::kRecord, "vendor GUID is 429BDC98-"},
    {"NoSuchSlot",
     [](eventlog::Event2 &e) {
       // The channel number's byte. Socket and DIMM stay 0, which gives the "channel 9, DIMM 0" of
       // the finding.
       e.data[226] = 9;
       Rehash(e);
     },
     FindingKind::kRecord, "channel 9, DIMM 0 is no slot the driver visits"},
};

// Takes the booted machine from one base and the case from the other; SetUp runs again for each
// case.
class RecordFault : public DefaultMachine, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordFault, IsShownAndReported) {
  // Index 2 is event 3, the number that the expectations below look for.
  Bytes log = Rebuilt(log_, [](auto &events) { GetParam().edit(events[2]); });
  Verification v = Verify(log);

  EXPECT_EQ(v.ExitStatus(), 1);
  ASSERT_EQ(v.driver_events.size(), 9u) << "the record is shown, not skipped";
  // Must hold before findings[0] is read.
  ASSERT_FALSE(v.findings.empty());
  EXPECT_EQ(v.findings[0].kind, GetParam().kind);
  EXPECT_EQ(v.findings[0].event, 3u);
  EXPECT_THAT(Findings(v), HasSubstr(GetParam().finding));
  // One bad record must not bring findings on its neighbours: all of them have to be about event
  // 3.
  for (const auto &finding : v.findings) EXPECT_EQ(finding.event, 3u) << finding.what;
}

// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, RecordFault, ::testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DriverEvents, StandardDeviceSecurityEventsAndOtherEventsAreNotJudged) {
  const std::vector<uint16_t> banks = {eventlog::kAlgSha256};
  auto event = [](uint32_t pcr, uint32_t type, Bytes data) {
    // Digests of the data: an S-CRTM version's is checked against it.
    const Bytes digest = eventlog::Hash(eventlog::kAlgSha256, data.data(), data.size());
    // The data is moved from here, so the digest has to be computed before this line.
    eventlog::Event2 e{pcr, type, {{eventlog::kAlgSha256, digest}}, std::move(data)};
    return eventlog::EncodeEvent2(e);
  };
  Bytes spdm(100, 0);
  // The text has 15 characters; the 16th byte copied is its terminating zero.
  std::memcpy(spdm.data(), "SPDM Device Sec", 16);
  Bytes log = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor(banks));
  // Four near misses: an S-CRTM version, the driver's event type with another signature, the
  // driver's type and size but on PCR 1 with zeros for data, and a type without a name that
  // carries no data.
  for (const Bytes &record : {event(0, 0x00000008, Bytes(16, 'v')), event(2, 0x800000E1, spdm),
                              event(1, 0x800000E1, Bytes(228, 0)), event(7, 0x80000FFF, {})}) {
    log.insert(log.end(), record.begin(), record.end());
  }
  Verification v = Verify(log);

  EXPECT_EQ(v.ExitStatus(), 0) << Findings(v);
  // The events are read and listed, but none is taken for a record of the driver's.
  EXPECT_TRUE(v.driver_events.empty());
  std::string text = ferncliff::verify::TextReport(v);
  EXPECT_THAT(text, HasSubstr("EV_S_CRTM_VERSION"));
  EXPECT_THAT(text, Not(HasSubstr("the measurement hashes")));
  // A type the report has no name for is shown by its number.
  EXPECT_THAT(text, HasSubstr("0x80000fff"));
}

// ---------------------------------------------------------------------------
// PCR values.

TEST_F(DefaultMachine, PcrValuesThatDifferAreFindingsAndThoseAboveSevenTheLogLeavesAreListed) {
  // The values go through their text form and back, so the formatter and the parser are tested
  // along with the comparison.
  eventlog::PcrValues values = eventlog::ParsePcrValues(eventlog::FormatPcrValues(pcrs_));
  values[eventlog::kAlgSha256][10] = Bytes(32, 0xAB);  // the OS extends PCR 10 later
  Verification agree = Verify(log_);
  ferncliff::verify::ComparePcrs(agree, values, "pcrs.yaml");
  EXPECT_EQ(agree.ExitStatus(), 0) << Findings(agree);
  // PCRs 0 to 7 of both banks: the log extends only PCR 2, the others hold
  // their reset values.
  const std::map<uint16_t, size_t> eight_each{{eventlog::kAlgSha256, 8}, {eventlog::kAlgSha384, 8}};
  // A PCR that the log does not extend still counts as compared when it is one of 0 to 7: its
  // value is held against the reset value.
  EXPECT_EQ(agree.pcrs_compared, eight_each);
  // PCRs with equal values share one entry, so the changed PCR 10 splits the zero ones into 8-9
  // and 11-23.
  EXPECT_THAT(agree.notes,
              ::testing::Contains(AllOf(
                  HasSubstr("sha256 PCRs above 7 that the log does not extend are not compared"),
                  HasSubstr("8-9, 11-23: 0x0000"), HasSubstr("; 10: 0xabababab"))));

  // The last byte of a 48-byte value: a difference there must be found although all the bytes
  // before it agree.
  values[eventlog::kAlgSha384][2][47] ^= 1;
  values[eventlog::kAlgSha256][4] = Bytes(32, 0x44);
  // A whole bank that the log does not have. One value in it that is not a reset value is enough
  // for a finding.
  values[eventlog::kAlgSha1][2] = Bytes(20, 0x22);
  // A value that is absent is not a difference: it gives a note and lowers the bank's count.
  values[eventlog::kAlgSha256].erase(7);
  // Made anew, since the comparison adds its findings and notes to the verification it is given.
  Verification differ = Verify(log_);
  ferncliff::verify::ComparePcrs(differ, values, "pcrs.yaml");
  EXPECT_EQ(differ.ExitStatus(), 1);
  EXPECT_THAT(Findings(differ), HasSubstr("PCR 2 of sha384: the log replays to 0xf47482dd"));
  EXPECT_THAT(Findings(differ),
              HasSubstr("the TPM's PCR 4 (sha256) has been extended; the log has no event for it: "
                        "the log is incomplete (the PCR values hold 0x4444"));
  EXPECT_THAT(Findings(differ), HasSubstr("have a sha1 bank, which the log does not replay"));
  EXPECT_THAT(differ.notes,
              ::testing::Contains("sha256 PCR 7 is not in the PCR values: not compared"));
  // Eight less the erased PCR 7. PCR 4 is counted although it differs.
  EXPECT_EQ(differ.pcrs_compared->at(eventlog::kAlgSha256), 7u);
}

// ---------------------------------------------------------------------------
// The driver events a machine implies.

struct ReferenceCase {
  const char *name;
  std::function<void(std::vector<eventlog::Event2> &)> edit;
  // The full list of expected findings in order, each a substring of one finding. An empty list
  // means that the log must agree with the machine.
  std::vector<const char *> findings;
};

std::ostream &operator<<(std::ostream &os, const ReferenceCase &c) { return os << c.name; }

// The default machine logs nine events, so index 6 is its event 7, and anything put at the end
// becomes event 10.
const ReferenceCase kReferenceCases[] = {
    {"TheSameEvents", [](auto &) {}, {}},
    {"IdentityChanged",
     [](auto &events) { events[4].data[82] = 'Q'; },
     {"event 5: socket 1, channel 1, DIMM 0: identity C differs: logged \"QMEM-0001-0001\", "
      "expected \"PMEM-0001-0001\""}},
    {"MeasurementChanged",
     [](auto &events) {
       // A byte of the measurement. Rehashing keeps the record true to itself, so it differs from
       // the machine's event alone: once in the measurement and once in each of the two digests.
       events[0].data[130] ^= 0x80;
       Rehash(events[0]);
     },
     {"event 1: socket 0, channel 0, DIMM 0: measurement differs",
      "event 1: socket 0, channel 0, DIMM 0: sha256 digest differs: logged 0x",
      "event 1: socket 0, channel 0, DIMM 0: sha384 digest differs"}},
    {"DimmMissing",
     [](auto &events) { events.erase(events.begin() + 6); },
     {"socket 2, channel 0, DIMM 0 is missing: the machine's driver logs it as its event 7 of 9"}},
    {"UnexpectedDimm",
     [](auto &events) {
       // The ninth record moved to another slot: offset 224 holds the socket and 226 the channel.
       // The DIMM number 1 in the finding is the copied record's own.
       events.push_back(events[8]);
       events.back().data[224] = 2;
       events.back().data[226] = 7;
     },
     {"event 10: socket 2, channel 7, DIMM 1 is not among the machine's driver events"}},
    {"LoggedTwice",
     [](auto &events) { events.push_back(events[0]); },
     {"event 10: socket 0, channel 0, DIMM 0 is logged a second time"}},
    {"OutOfOrder",
     [](auto &events) { std::swap(events[1], events[2]); },
     {"event 3: socket 0, channel 1, DIMM 1 is logged out of order: the machine measures it "
      "before socket 0, channel 3, DIMM 0"}},
    {"OtherPcr",
     [](auto &events) { events[3].pcr = 7; },
     {"event 4: socket 0, channel 3, DIMM 1: PCR differs: logged 7, expected 2"}},
};

class AgainstTheMachine : public DefaultMachine,
                          public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(AgainstTheMachine, NamesTheDimmAndWhatDiffers) {
  // This boots the machine a second time, which is possible because the session in SetUp has
  // ended.
  const ferncliff::verify::Reference reference = ferncliff::verify::ReferenceFor(config_);
  Verification v = Verify(Rebuilt(log_, GetParam().edit));
  ferncliff::verify::CompareWithReference(v, reference);

  std::vector<std::string> findings;
  for (const auto &finding : v.findings) {
    // Findings of other kinds are left out, as an edited record may also break a rule for the
    // record itself.
    if (finding.kind == FindingKind::kReference) findings.push_back(finding.Text());
  }
  // Equal sizes are asserted first because the loop indexes both lists with one counter.
  ASSERT_EQ(findings.size(), GetParam().findings.size()) << Findings(v);
  for (size_t i = 0; i < findings.size(); i++) {
    EXPECT_THAT(findings[i], HasSubstr(GetParam().findings[i]));
  }
  // Counts what the machine implies, so it stays nine when the log has fewer or more events.
  EXPECT_EQ(v.reference_events, 9u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgainstTheMachine, ::testing::ValuesIn(kReferenceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// This machine's driver logs through TCG 1.2, so of the boot's two logs the SHA-1 one must agree
// with the reference and the crypto-agile one cannot.
TEST(Reference, TheTcg12LogIsComparedWithTheEventsOfTheTcg12Protocol) {
  ferncliff::MachineConfig config = ferncliff::LoadMachineFile(kExamples + "tcg2-failing.json");
  Bytes tcg12_log, tcg2_log, sha1_pcr2;
  {
    // The inner block ends the session before ReferenceFor boots the machine again; what the test
    // needs later is copied out of it.
    ferncliff::BootSession session(config);
    session.Run();
    tcg12_log = session.tcg12()->Log();
    tcg2_log = session.tcg2()->Log();
    sha1_pcr2 = session.tcg12()->Pcr(2);
  }
  const ferncliff::verify::Reference reference = ferncliff::verify::ReferenceFor(config);

  Verification sha1 = Verify(tcg12_log);
  ferncliff::verify::CompareWithReference(sha1, reference);
  EXPECT_EQ(sha1.ExitStatus(), 0) << Findings(sha1);
  EXPECT_EQ(sha1.reference_events, 2u);
  EXPECT_EQ(sha1.Pcrs().at(eventlog::kAlgSha1)[2], sha1_pcr2);

  // The failing TCG2 protocol logged nothing of the driver's: its log is
  // not the one that holds the machine's driver events.
  Verification tcg2 = Verify(tcg2_log);
  ferncliff::verify::CompareWithReference(tcg2, reference);
  EXPECT_EQ(tcg2.ExitStatus(), 1);
  // The whole text is compared: one finding explains the wrong kind of log, with no further
  // finding for each absent event.
  EXPECT_EQ(Findings(tcg2),
            "the log is crypto-agile, but the machine's driver logs 2 events through TCG 1.2, "
            "into a SHA-1 log: this log cannot hold them\n");
  EXPECT_EQ(tcg2.reference_events, 2u);
}

// ---------------------------------------------------------------------------
// A long log: its banks are hashed side by side.

// The largest machine's 64 driver events, `times` over, then `edit`.
Bytes LargestMachineTimes(int times,
                          const std::function<void(std::vector<eventlog::Event2> &)> &edit = {}) {
  ferncliff::MachineConfig config = ferncliff::LoadMachineFile(kExamples + "largest.json");
  ferncliff::BootSession session(config);
  session.Run();
  return Rebuilt(session.tcg2()->Log(), [&](auto &events) {
    // A copy is needed: the list grows in the loop, and a vector must not be given a range of its
    // own elements to insert. With `times` at 1 the loop adds nothing.
    const std::vector<eventlog::Event2> once = events;
    for (int i = 1; i < times; i++) events.insert(events.end(), once.begin(), once.end());
    // Calling an empty std::function throws, so the default argument has to be skipped.
    if (edit) edit(events);
  });
}

TEST(LongLog, EveryDigestIsCheckedAndEveryBankReplayed) {
  // One measurement changed.
  Bytes log = LargestMachineTimes(40, [](auto &events) { events[2000].data[200] ^= 1; });
  // Byte 200 lies inside the measurement and the digests were not made again, so index 2000 gives
  // two findings for event 2001, one for each bank.
  Verification v = Verify(log);

  EXPECT_EQ(v.driver_events.size(), 2560u);
  ASSERT_EQ(v.findings.size(), 2u) << Findings(v);
  EXPECT_THAT(v.findings[0].Text(), HasSubstr("event 2001: the sha256 digest"));
  EXPECT_THAT(v.findings[1].Text(), HasSubstr("event 2001: the sha384 digest"));
  EXPECT_EQ(v.Pcrs(), eventlog::Replay(eventlog::DecodeCryptoAgileLog(log)));

  // Its lines are made side by side too, and come out in order.
  std::istringstream text(ferncliff::verify::TextReport(v));
  std::string line;
  size_t expected = 1, records = 0;
  while (std::getline(text, line)) {
    unsigned number = 0, offset = 0, pcr = 0;
    char type[40];
    // All four fields must be read for a line to count as an event's row; notes, PCR values and
    // the lines below an event do not fit. The width 39 leaves room for the terminating zero in
    // `type`.
    if (std::sscanf(line.c_str(), "%u %u %u %39s", &number, &offset, &pcr, type) == 4 &&
        std::string(type) == "EV_EFI_SPDM_FIRMWARE_BLOB") {
      // The counter moves on with each row, so a row that is lost, doubled or out of place shows
      // here. It ends one past the last event, at 2561 for 40 times 64 events.
      EXPECT_EQ(number, expected++);
    }
    records += line.find(": the measurement hashes to the event's digest:") != std::string::npos;
  }
  EXPECT_EQ(expected, 2561u);
  EXPECT_EQ(records, 2560u);
}

// Its banks are replayed as it is read: a log cut short replays the events
// before the cut, as the replay of the read log does.
TEST(LongLog, ACutLogReplaysTheEventsBeforeTheCut) {
  Bytes log = LargestMachineTimes(40);
  // The cut falls inside the last record, whose data alone has 228 bytes. The 2559 records before
  // it stay whole.
  log.resize(log.size() - 100);
  Verification v = Verify(log);

  ASSERT_TRUE(v.malformed());
  EXPECT_NE(v.workers(), nullptr);
  EXPECT_EQ(v.log.events.size(), 2559u);
  // The expected values come from a reader that gives back the events before the fault, replayed
  // after the reading is done.
  EXPECT_EQ(v.Pcrs(), eventlog::Replay(eventlog::ReadLog(log.data(), log.size(),
                                                         eventlog::LogFormat::kCryptoAgile)));
}

// Where two long texts first differ: the line and both forms of it, or
// nothing (a failure shows this, not the texts).
std::string FirstDifference(const std::string &made, const std::string &expected) {
  std::istringstream a(made), b(expected);
  std::string line_a, line_b;
  for (size_t line = 1;; line++) {
    // Both texts move on by one line in each round, even when one of them has ended, so the line
    // number holds for both.
    const bool more_a = (bool)std::getline(a, line_a), more_b = (bool)std::getline(b, line_b);
    // Reading by lines hides a final newline: "a" and "a\n" give the same lines, so the whole
    // strings are compared once more.
    if (!more_a && !more_b) return made == expected ? "" : "the texts differ in their last line";
    if (more_a != more_b || line_a != line_b) {
      return "line " + std::to_string(line) + ": \"" + line_a + "\" where the plain way makes \"" +
             line_b + "\"";
    }
  }
}

// The reports of a long log are made side by side, the driver's events
// laid down from literals: they must be what the plain way makes, byte for
// byte, for every kind of event and for records that cannot be laid down
// so (problems, text that needs escaping, a record cut short).
TEST(LongLog, TheReportsMadeSideBySideAreThePlainOnes) {
  auto event_of = [](uint32_t pcr, uint32_t type, const std::string &text) {
    eventlog::Event2 event{pcr, type, {}, Bytes(text.begin(), text.end())};
    // sha256 comes first, as in the machine's own records: index 1 of an event's digests is
    // sha384.
    for (uint16_t alg : {eventlog::kAlgSha256, eventlog::kAlgSha384}) {
      event.digests.push_back({alg, eventlog::Hash(alg, event.data.data(), event.data.size())});
    }
    return event;
  };
  // 20 times 64 gives 1280 events. The edits sit at low indices, below the first place where
  // events are inserted.
  Bytes log = LargestMachineTimes(20, [&](auto &events) {
    std::memcpy(events[3].data.data() + 82, "PMEM-\"quoted\"", 13);  // escaped in JSON
    // A backslash, which needs escaping as the quotation mark does. The 13 bytes leave out the
    // literal's terminator; the rest of the 30-byte field keeps its old content.
    std::memcpy(events[5].data.data() + 82, "PMEM\\00000005", 13);
    std::memcpy(events[7].data.data() + 60, "ABCDE", 5);  // identity A as text
    events[9].data[3] = 0xC3;                             // signature no longer the driver's
    events[11].data.resize(200);                          // ends before its measurement
    events[13].digests[1].digest[0] ^= 1;                 // sha384 digest wrong
    events[15].pcr = 5;
    events[17].digests.pop_back();  // no sha384 digest
    // Event 11 is now too short to hash, and rehashing event 13 would repair the digest it is
    // meant to have wrong.
    for (int i : {3, 5, 7, 9, 15}) Rehash(events[i]);
    // Every 100th place, events of the firmware's own kinds.
    for (size_t at = 1000; at > 0; at -= 100) {
      events.insert(
          events.begin() + (ptrdiff_t)at,
          {event_of(4, 0x80000007, "Calling EFI Application from Boot Option"),
           event_of(7, 0x04, std::string(4, '\0')), event_of(1, 0x0D, "\x01\x02 not \"text\"\n")});
    }
  });
  Verification v = Verify(log);
  ASSERT_GT(v.log.events.size(), 1024u);
  // The edited records are odd but still readable; a log that broke off would leave most kinds of
  // event out of the comparison.
  ASSERT_TRUE(v.log.ok()) << v.log.Error();
  EXPECT_NE(v.workers(), nullptr);  // made side by side
  EXPECT_GE(v.findings.size(), 5u) << Findings(v);

  using ferncliff::verify::Making;
  const std::string text = ferncliff::verify::TextReport(v);
  // The same verification is reported both ways, so a difference can come from the making of the
  // report alone.
  EXPECT_EQ(FirstDifference(text, ferncliff::verify::TextReport(v, Making::kPlain)), "");
  EXPECT_THAT(text, HasSubstr("identity C \"PMEM-\\x22quoted\\x22\""));
  const std::string json = ferncliff::verify::JsonReport(v);
  EXPECT_EQ(FirstDifference(json, ferncliff::verify::JsonReport(v, Making::kPlain)), "");
  // The same quotation mark that the text report writes as \x22 follows JSON's own escaping here.
  EXPECT_THAT(json, HasSubstr("\"identity_c_text\": \"PMEM-\\\"quoted\\\"\""));
  EXPECT_THAT(json, HasSubstr("\"identity_a_text\": \"ABCDE\""));
}

}  // namespace
