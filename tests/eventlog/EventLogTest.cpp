// Tests of the event-log decoders and replay: foreign logs laid out by hand
// (any algorithm list, a start-up locality), truncated and malformed input
// (it must be refused cleanly: run under AddressSanitizer), and the
// simulated TPM's log read by tpm2-tools' tpm2_eventlog.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/TpmMeasurement.h"
#include "sim/Format.h"
#include "sim/Tpm.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/Command.h"
#include "tests/support/SimTest.h"

namespace {

using sim::Bytes;

// EVP_Digest writes into a buffer of the largest digest size and reports the real length, to which
// the result is then cut. The comparisons in these tests need that cut: a 20-byte SHA-1 value with
// trailing zeros would equal nothing.
Bytes Sha(const EVP_MD *md, const Bytes &data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

// The first argument is taken by value, so a caller's own bytes stay as they were and the extended
// copy is what comes back.
Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The size is given by the caller because the terminating zero byte sometimes belongs to the data:
// "StartupLocality" has 15 characters and is taken as 16 bytes, while "first" is taken as 5.
Bytes Text(const char *text, size_t size) { return Bytes(text, text + size); }

using Writer = test::ByteWriter;

// One entry of the header's algorithm list. The size matters to a reader even for an algorithm it
// cannot compute, since it is what lets the reader step over that digest.
struct Algorithm {
  uint16_t id;
  uint16_t size;
};

// Header event data: signature, platformClass, versions, uintnSize, the
// algorithm list, vendor information.
Bytes SpecIdData(const std::vector<Algorithm> &algorithms, const Bytes &vendor = {},
                 const char *signature = "Spec ID Event03") {
  // The fixed part is 28 bytes: signature at 0, platformClass at 16, four single bytes at 20 and
  // the algorithm count at 24. Four bytes for each algorithm follow, then the vendor size. With
  // one algorithm and no vendor bytes that makes 33, the last being the vendor size; the malformed
  // cases patch offsets 24 and 32 on the strength of this.
  Writer w;
  // Sixteen bytes are read from the signature, so a replacement needs 15 characters and its
  // terminating zero, as "Spec ID Event02" has.
  w.Raw(Text(signature, 16)).U32(0).U8(0).U8(2).U8(2).U8(2).U32((uint32_t)algorithms.size());
  for (const Algorithm &a : algorithms) w.U16(a.id).U16(a.size);
  // The vendor size is a single byte, so the vendor data of a well-formed header has at most 255
  // bytes.
  w.U8((uint8_t)vendor.size()).Raw(vendor);
  return w.bytes;
}

// The older record layout: 4 bytes of PCR, 4 of type, 20 of digest and 4 of data size, so 32 bytes
// come before the data. The digest is written as given and must be 20 bytes long, or the size
// field moves.
Bytes Sha1Record(uint32_t pcr, uint32_t type, const Bytes &digest, const Bytes &data) {
  return Writer().U32(pcr).U32(type).Raw(digest).U32((uint32_t)data.size()).Raw(data).bytes;
}

// The header of a crypto-agile log is itself a record in the SHA-1 layout, with PCR 0 and a zero
// digest. The type is a parameter so that a case can pass something other than EV_NO_ACTION (3).
Bytes SpecIdRecord(const Bytes &spec_data, uint32_t type = 3) {
  return Sha1Record(0, type, Bytes(20, 0), spec_data);
}

// A digest is preceded by its algorithm's id but not by its length; a reader has to take the
// length from the header's list. Nothing here compares the two, so a test can lay out records that
// contradict their header.
Bytes Event2Record(uint32_t pcr, uint32_t type,
                   const std::vector<std::pair<uint16_t, Bytes>> &digests, const Bytes &data) {
  Writer w;
  w.U32(pcr).U32(type).U32((uint32_t)digests.size());
  for (const auto &[alg, digest] : digests) w.U16(alg).Raw(digest);
  w.U32((uint32_t)data.size()).Raw(data);
  return w.bytes;
}

// ---------------------------------------------------------------------------
// Foreign logs.

TEST(EventLog, DecodesAndReplaysAForeignLogWithAnyAlgorithmList) {
  // An algorithm the simulator cannot compute sits between two it can.
  const std::vector<Algorithm> algorithms = {{TPM_ALG_SHA256, 32}, {0x1234, 7}, {TPM_ALG_SHA1, 20}};
  Bytes a = Text("first", 5), b = Text("second", 6);
  // Digests in the order of the header's list. The 0x1234 one is filler of the 7 bytes its entry
  // states; a decoder that stepped by any other length would misread the SHA-1 digest behind it.
  auto digests = [](const Bytes &data) {
    return std::vector<std::pair<uint16_t, Bytes>>{{TPM_ALG_SHA256, Sha(EVP_sha256(), data)},
                                                   {0x1234, Bytes(7, 0xEE)},
                                                   {TPM_ALG_SHA1, Sha(EVP_sha1(), data)}};
  };
  // Sixteen bytes of text with the terminating zero, then the locality, 3: 17 bytes of event data.
  Bytes locality = Concat(Text("StartupLocality", 16), {3});
  // The locality record has type 3 and zero digests. It must not be extended into PCR 0; it
  // changes the value PCR 0 starts from.
  Bytes log = Concat(
      SpecIdRecord(SpecIdData(algorithms, {1, 2, 3})),
      Event2Record(
          0, 3,
          {{TPM_ALG_SHA256, Bytes(32, 0)}, {0x1234, Bytes(7, 0)}, {TPM_ALG_SHA1, Bytes(20, 0)}},
          locality));
  log = Concat(log, Event2Record(0, 0x80000008, digests(a), a));
  log = Concat(log, Event2Record(5, 0x0000000D, digests(b), b));

  eventlog::CryptoAgileLog decoded = eventlog::DecodeCryptoAgileLog(log);

  ASSERT_TRUE(decoded.ok()) << decoded.Error();
  ASSERT_EQ(decoded.spec_id.algorithms.size(), 3u);
  EXPECT_EQ(decoded.spec_id.algorithms[1].id, 0x1234);
  EXPECT_EQ(decoded.spec_id.algorithms[1].digest_size, 7);
  EXPECT_EQ(decoded.spec_id.vendor_info, (Bytes{1, 2, 3}));
  // The header record is not counted among the events: index 0 is the locality record, 1 is the
  // record of a and 2 that of b.
  ASSERT_EQ(decoded.events.size(), 3u);
  EXPECT_EQ(decoded.events[1].type, 0x80000008u);
  EXPECT_EQ(decoded.events[2].data, b);

  // The 0x1234 digests are decoded but give no bank, so two banks are left of three listed
  // algorithms.
  auto banks = eventlog::Replay(decoded);
  ASSERT_EQ(banks.size(), 2u) << "only the banks the simulator can compute";
  for (auto [alg, md] :
       {std::pair{TPM_ALG_SHA256, EVP_sha256()}, std::pair{TPM_ALG_SHA1, EVP_sha1()}}) {
    // The expected values are built from the extend rule, new = H(old || digest). For SHA-256, PCR
    // 0 starts as 31 zero bytes and a 3, while PCR 5 starts as 32 zero bytes. PCR 1 has no event
    // and stays zero.
    const size_t size = EVP_MD_size(md);
    Bytes reset0(size, 0);
    reset0.back() = 3;  // started from locality 3
    EXPECT_EQ(banks.at(alg)[0], Sha(md, Concat(reset0, Sha(md, a)))) << alg;
    EXPECT_EQ(banks.at(alg)[5], Sha(md, Concat(Bytes(size, 0), Sha(md, b)))) << alg;
    EXPECT_EQ(banks.at(alg)[1], Bytes(size, 0)) << alg;
  }
}

// ---------------------------------------------------------------------------
// Hashing: the replay and the verifier's digest checks hash each
// algorithm its own way, the EVP digests of the test are the reference.

struct DigesterCase {
  uint16_t alg;
  // The OpenSSL getter itself, called where the digest is needed.
  const EVP_MD *(*md)();
  const char *abc;  // the published digest of "abc"
};

// A replay that follows the reader on threads of their own ends where the
// replay of the read log does: on a long log of records with all, some or
// none of the banks' digests, one cut inside its last record, a SHA-1 log,
// and a log whose header is refused (nothing is told: the follower says
// so).
struct FollowCase {
  // Used as the test's name suffix, so it is limited to letters, digits and underscores. The test
  // also compares it with "CutInItsLastRecord" to know which log must end in an error.
  const char *name;
  // A function, so the long logs are built when their test runs and not while the program starts.
  std::function<Bytes()> log;
  // Also decides which banks are followed: SHA-1 alone for kSha1, SHA-256 and SHA-384 otherwise.
  eventlog::LogFormat format;
  // Whether a follower gets a bank at all. A log cut in its last record still gives one, since its
  // header was accepted; a refused header gives none.
  bool told;
};

// The two remainders mix the kinds of record: i = 0 carries both digests, i = 1 just SHA-256, i =
// 3 just SHA-384, and i = 31 neither, because 31 % 7 is 3 and 31 % 5 is 1. The last record, i =
// 2999, carries SHA-384 alone.
Bytes LongCryptoAgileLog() {
  Bytes log = SpecIdRecord(SpecIdData({{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}}));
  for (uint32_t i = 0; i < 3000; i++) {
    const Bytes data = Writer().U32(i).bytes;
    std::vector<std::pair<uint16_t, Bytes>> digests;
    if (i % 7 != 3) digests.push_back({TPM_ALG_SHA256, Sha(EVP_sha256(), data)});
    if (i % 5 != 1) digests.push_back({TPM_ALG_SHA384, Sha(EVP_sha384(), data)});
    // A record without digests gets a PCR index far outside 0 to 23. There is nothing to extend
    // from it, so a replay must not use the index to reach into a bank.
    log = Concat(log, Event2Record(digests.empty() ? 0xFFFFFFFF : i % 24, 13, digests, data));
  }
  return log;
}

const FollowCase kFollowCases[] = {
    {"LongCryptoAgileLog", LongCryptoAgileLog, eventlog::LogFormat::kCryptoAgile, true},
    {"CutInItsLastRecord",
     [] {
       Bytes log = LongCryptoAgileLog();
       // The last record still states 4 bytes of data but has 3 left, so reading fails after 2999
       // whole records.
       log.pop_back();
       return log;
     },
     eventlog::LogFormat::kCryptoAgile, true},
    {"Sha1Log",
     [] {
       // No header record here: the SHA-1 format starts directly with its first event.
       Bytes log;
       for (uint32_t i = 0; i < 3000; i++) {
         const Bytes data = Writer().U32(i).bytes;
         log = Concat(log, Sha1Record(i % 24, 13, Sha(EVP_sha1(), data), data));
       }
       return log;
     },
     eventlog::LogFormat::kSha1, true},
    {"HeaderRefused", [] { return Concat(SpecIdRecord(SpecIdData({})), Bytes(64, 1)); },
     eventlog::LogFormat::kCryptoAgile, false},
};

class FollowedReplay : public testing::TestWithParam<FollowCase> {};

// One follower thread per bank replays while this thread reads the log, and the result is compared
// with a replay done after reading. The followers must return in the refused case too, otherwise
// the joins below would wait forever.
TEST_P(FollowedReplay, EndsWhereTheReplayOfTheReadLogDoes) {
  const Bytes log = GetParam().log();
  eventlog::ReadProgress progress;
  const std::vector<uint16_t> banks = GetParam().format == eventlog::LogFormat::kSha1
                                          ? std::vector<uint16_t>{TPM_ALG_SHA1}
                                          : std::vector<uint16_t>{TPM_ALG_SHA256, TPM_ALG_SHA384};
  // Sized before the threads start and not resized while they run, so each follower writes its own
  // element without a lock.
  std::vector<std::optional<eventlog::PcrBank>> followed(banks.size());
  std::vector<std::thread> followers;
  for (size_t b = 0; b < banks.size(); b++) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and has to outlive the threads, which the joins see to.
    followers.emplace_back([&, b] { followed[b] = eventlog::ReplayFollowing(progress, banks[b]); });
  }
  const eventlog::LogView view =
      eventlog::ReadLog(log.data(), log.size(), GetParam().format, progress);
  // Joining comes before any look at the followers' results; until then they may still be writing
  // them.
  for (std::thread &follower : followers) follower.join();

  // The comparison goes through std::string to compare characters, not pointers. The cut log is
  // the case where the followers have a result although the reading failed.
  EXPECT_EQ(view.ok(), GetParam().name != std::string("CutInItsLastRecord") && GetParam().told);
  for (size_t b = 0; b < banks.size(); b++) {
    ASSERT_EQ(followed[b].has_value(), GetParam().told);
    // ReplayBank works on the finished view, so a record the follower missed, took twice or took
    // from the cut end would show as a difference.
    if (GetParam().told) EXPECT_EQ(*followed[b], eventlog::ReplayBank(view, banks[b]));
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, FollowedReplay, testing::ValuesIn(kFollowCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Digester, EveryAlgorithmHashesAndExtendsLikeTheReference) {
  const DigesterCase cases[] = {
      {TPM_ALG_SHA1, EVP_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {TPM_ALG_SHA256, EVP_sha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {TPM_ALG_SHA384, EVP_sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {TPM_ALG_SHA512, EVP_sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {TPM_ALG_SM3_256, EVP_sm3,
       "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
  };
  for (const DigesterCase &c : cases) {
    SCOPED_TRACE(eventlog::BankName(c.alg));
    // One object serves every check of its algorithm below, so state left over from one digest
    // would spoil a later one.
    eventlog::Digester digester(c.alg);
    const size_t size = (size_t)EVP_MD_size(c.md());
    ASSERT_EQ(digester.size(), size);
    Bytes out(size);
    // Twice from one context: nothing of the first digest may carry over.
    for (int round = 0; round < 2; round++) {
      digester.Digest(reinterpret_cast<const uint8_t *>("abc"), 3, out.data());
      EXPECT_EQ(eventlog::HexBytes(out), c.abc);
    }
    // Every length around the blocks' padding boundaries (64- and 128-byte
    // blocks).
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 200}) {
      Bytes input(length);
      // The bytes vary with their position, so input taken from the wrong place or in the wrong
      // order changes the digest.
      for (size_t i = 0; i < length; i++) input[i] = (uint8_t)(i * 13 + 5);
      digester.Digest(input.data(), input.size(), out.data());
      EXPECT_EQ(out, Sha(c.md(), input)) << length << " bytes";
    }
    Bytes measurement(96);  // the driver's measurement: two blocks for some, one for others
    for (size_t i = 0; i < measurement.size(); i++) measurement[i] = (uint8_t)(i * 7 + 1);
    digester.Digest(measurement.data(), measurement.size(), out.data());
    EXPECT_EQ(out, Sha(c.md(), measurement));

    // Extend updates the value in place, while the reference computes H(old || digest) from
    // scratch. The second round starts from a value that is no longer zero, which shows that the
    // old value really enters the hash.
    Bytes pcr(size, 0), expected(size, 0);
    for (const Bytes &digest : {Sha(c.md(), Text("one", 3)), Sha(c.md(), Text("two", 3))}) {
      digester.Extend(pcr.data(), digest.data(), digest.size());
      expected = Sha(c.md(), Concat(expected, digest));
      EXPECT_EQ(pcr, expected);
    }
    // The buffer still holds the digest of the measurement, as the extends above wrote to pcr. The
    // one-call form must agree with it.
    EXPECT_EQ(eventlog::Hash(c.alg, measurement.data(), measurement.size()), out);
  }
}

// ---------------------------------------------------------------------------
// Truncated input.

struct CutCase {
  const char *name;
  // The cut point, from the offsets of the two records after the header
  // event and the log's size.
  std::function<size_t(size_t first, size_t second, size_t end)> cut;
  // Records read before the failure are kept: a cut inside the last record expects 1 event
  // together with an error.
  size_t events;  // complete records before the cut
  // True for a cut exactly between records, because a log that ends on a record boundary is
  // complete as far as it goes.
  bool ok;
};

// GoogleTest prints parameters with this operator; without it a failure would show the bytes of
// the structure.
std::ostream &operator<<(std::ostream &os, const CutCase &c) { return os << c.name; }

// Records of the default banks: header 12, SHA-256 2 + 32, SHA-384 2 + 48,
// event size 4, data.
const CutCase kCryptoAgileCuts[] = {
    {"Empty", [](size_t, size_t, size_t) { return 0; }, 0, false},
    {"InsideSpecIdHeader", [](size_t, size_t, size_t) { return 10; }, 0, false},
    {"InsideSpecIdData", [](size_t first, size_t, size_t) { return first - 5; }, 0, false},
    {"InsideRecordHeader", [](size_t first, size_t, size_t) { return first + 6; }, 0, false},
    {"InsideFirstDigest", [](size_t first, size_t, size_t) { return first + 12 + 2 + 10; }, 0,
     false},
    {"InsideSecondAlgorithmId",
     [](size_t first, size_t, size_t) { return first + 12 + 2 + 32 + 1; }, 0, false},
    {"InsideEventSize",
     [](size_t first, size_t, size_t) { return first + 12 + 2 + 32 + 2 + 48 + 2; }, 0, false},
    {"InsideEventData", [](size_t, size_t second, size_t) { return second - 1; }, 0, false},
    {"BetweenRecords", [](size_t, size_t second, size_t) { return second; }, 1, true},
    {"InsideLastRecord", [](size_t, size_t, size_t end) { return end - 1; }, 1, false},
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// beside the one SimTest already has.
class CryptoAgileCut : public test::SimTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CryptoAgileCut, StopsCleanly) {
  sim::Tcg2Tpm tpm;
  // An EFI_TCG2_EVENT by hand: 4 bytes of total size, then a 14-byte header (its size, version 1,
  // PCR 2, the event type), then 9 bytes of data. The total is 18 + 9 = 27.
  Bytes event =
      Concat(Writer().U32(18 + 9).U32(14).U16(1).U32(2).U32(0x800000E1).bytes, Bytes(9, 0x42));
  Bytes data(20, 7);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), 0,
                                                 (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(),
                                                 data.size(), (EFI_TCG2_EVENT *)event.data()),
              EFI_SUCCESS);
  }
  Bytes log = tpm.Log();
  // The uncut log is decoded first for the offsets of its records, and the count is asserted
  // before they are indexed.
  eventlog::CryptoAgileLog whole = eventlog::DecodeCryptoAgileLog(log);
  ASSERT_TRUE(whole.ok()) << whole.Error();
  ASSERT_EQ(whole.events.size(), 2u);
  // A record here is 12 + 34 + 50 + 4 + 9 = 109 bytes. InsideEventSize cuts at first + 98, halfway
  // through the size field at 96 to 99, and InsideEventData at first + 108, one byte short.
  size_t cut = GetParam().cut(whole.events[0].offset, whole.events[1].offset, log.size());

  // An exact-size heap copy, so that any read past the cut is caught.
  Bytes truncated(log.begin(), log.begin() + cut);
  eventlog::CryptoAgileLog decoded =
      eventlog::DecodeCryptoAgileLog(truncated.data(), truncated.size());

  EXPECT_EQ(decoded.ok(), GetParam().ok) << decoded.Error();
  EXPECT_EQ(decoded.events.size(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoAgileCut, testing::ValuesIn(kCryptoAgileCuts),
                         [](const auto &info) { return std::string(info.param.name); });

// Records start at offset 0 here, so plain numbers do for the first one: its event size lies at 28
// to 31 and a cut at 30 splits it. With 9 bytes of data a record takes 41 bytes.
const CutCase kSha1Cuts[] = {
    {"InsideHeader", [](size_t, size_t, size_t) { return 5; }, 0, false},
    {"InsideEventSize", [](size_t, size_t, size_t) { return 30; }, 0, false},
    {"InsideEventData", [](size_t, size_t second, size_t) { return second - 1; }, 0, false},
    {"BetweenRecords", [](size_t, size_t second, size_t) { return second; }, 1, true},
    {"InsideSecondDigest", [](size_t, size_t second, size_t) { return second + 20; }, 1, false},
    {"InsideLastRecord", [](size_t, size_t, size_t end) { return end - 1; }, 1, false},
};

class Sha1Cut : public test::SimTest, public testing::WithParamInterface<CutCase> {};

TEST_P(Sha1Cut, StopsCleanly) {
  sim::Tcg12Tpm tpm;
  Bytes data(20, 7);
  for (int i = 0; i < 2; i++) {
    // The event is built anew for each call, with a zero digest; whatever a call does to the
    // buffer cannot reach the next one.
    Bytes event = Sha1Record(2, 0x800000E1, Bytes(20, 0), Bytes(9, 0x42));
    UINT32 number = 1;
    EFI_PHYSICAL_ADDRESS last;
    ASSERT_EQ(tpm.Protocol()->HashLogExtendEvent(
                  tpm.Protocol(), (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(), data.size(),
                  TPM_ALG_SHA, (TCG_PCR_EVENT *)event.data(), &number, &last),
              EFI_SUCCESS);
  }
  Bytes log = tpm.Log();
  eventlog::Sha1Log whole = eventlog::DecodeSha1Log(log);
  ASSERT_TRUE(whole.ok()) << whole.Error();
  ASSERT_EQ(whole.events.size(), 2u);
  size_t cut = GetParam().cut(whole.events[0].offset, whole.events[1].offset, log.size());

  // Copied to its exact size, as in the crypto-agile test, so the allocation ends where the cut
  // does.
  Bytes truncated(log.begin(), log.begin() + cut);
  eventlog::Sha1Log decoded = eventlog::DecodeSha1Log(truncated.data(), truncated.size());

  EXPECT_EQ(decoded.ok(), GetParam().ok) << decoded.Error();
  EXPECT_EQ(decoded.events.size(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sha1Cut, testing::ValuesIn(kSha1Cuts),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Malformed records.

struct MalformedCase {
  const char *name;
  std::function<Bytes()> log;
  // Matched as a substring. It ties a case to its own reason, so a log refused for some other
  // fault fails the test.
  const char *error;  // part of the reason given
};

std::ostream &operator<<(std::ostream &os, const MalformedCase &c) { return os << c.name; }

const std::vector<Algorithm> kSha256 = {{TPM_ALG_SHA256, 32}};

const MalformedCase kMalformedCases[] = {
    {"NoAlgorithms", [] { return SpecIdRecord(SpecIdData({})); }, "lists 0 algorithms"},
    {"AlgorithmCountBeyondTheData",
     [] {
       Bytes spec = SpecIdData(kSha256);
       std::memset(spec.data() + 24, 0xFF, 4);  // numberOfAlgorithms
       return SpecIdRecord(spec);
     },
     "lists 4294967295 algorithms"},
    {"AlgorithmListedTwice",
     [] {
       return SpecIdRecord(SpecIdData({{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 32}}));
     },
     "twice"},
    {"WrongSignature", [] { return SpecIdRecord(SpecIdData(kSha256, {}, "Spec ID Event02")); },
     "not a Spec ID Event03"},
    {"FirstRecordNotNoAction", [] { return SpecIdRecord(SpecIdData(kSha256), 1); }, "EV_NO_ACTION"},
    {"VendorInfoBeyondItsEvent",
     [] {
       Bytes spec = SpecIdData(kSha256);
       spec.back() = 200;  // vendorInfoSize with no vendor bytes
       return SpecIdRecord(spec);
     },
     "vendor"},
    {"BytesAfterSpecIdData", [] { return SpecIdRecord(Concat(SpecIdData(kSha256), {0})); },
     "after its data"},
    {"DigestCountAboveTheList",
     [] {
       return Concat(SpecIdRecord(SpecIdData(kSha256)),
                     Writer().U32(2).U32(1).U32(5).Raw(Bytes(200, 0)).bytes);
     },
     "carries 5 digests"},
    {"DigestCountBeyondTheData",
     [] {
       return Concat(SpecIdRecord(SpecIdData(kSha256)),
                     Writer().U32(2).U32(1).U32(0xFFFFFFFF).bytes);
     },
     "digests"},
    {"DigestOfUnlistedAlgorithm",
     [] {
       return Concat(SpecIdRecord(SpecIdData(kSha256)),
                     Event2Record(2, 1, {{TPM_ALG_SHA384, Bytes(48, 0)}}, {}));
     },
     "not listed"},
    {"EventSizeBeyondTheLog",
     [] {
       Bytes record = Event2Record(2, 1, {{TPM_ALG_SHA256, Bytes(32, 0)}}, {1, 2});
       std::memset(record.data() + 12 + 2 + 32, 0xFF, 4);
       return Concat(SpecIdRecord(SpecIdData(kSha256)), record);
     },
     "runs past the end"},
    // A trust domain's log as td-shim writes it: SHA-384 alone, records
    // for runtime measurement registers 1 to 4 only.
    {"TdShimConfidentialComputingLog",
     [] {
       return Concat(SpecIdRecord(SpecIdData({{TPM_ALG_SHA384, 48}})),
                     Concat(Event2Record(1, 0x8000000A, {{TPM_ALG_SHA384, Bytes(48, 1)}}, {1}),
                            Event2Record(3, 0x80000002, {{TPM_ALG_SHA384, Bytes(48, 2)}}, {2})));
     },
     "this is a Confidential Computing event log, not a TPM event log: its records are for "
     "measurement registers 1 to 4 alone"},
};

// What a TPM log of SHA-384 alone may look like reads as one: a record
// for PCR 0, or one above 4.
TEST(EventLog, Sha384LogsWithPcr0OrAPcrAbove4AreTpmLogs) {
  for (uint32_t pcr : {0u, 5u, 7u}) {
    const Bytes log =
        Concat(SpecIdRecord(SpecIdData({{TPM_ALG_SHA384, 48}})),
               Concat(Event2Record(1, 0x8000000A, {{TPM_ALG_SHA384, Bytes(48, 1)}}, {1}),
                      Event2Record(pcr, 0x80000002, {{TPM_ALG_SHA384, Bytes(48, 2)}}, {2})));
    const eventlog::CryptoAgileLog decoded = eventlog::DecodeCryptoAgileLog(log.data(), log.size());
    EXPECT_TRUE(decoded.ok()) << pcr << ": " << decoded.Error();
    EXPECT_EQ(decoded.events.size(), 2u);
  }
}

// The control for the malformed cases: the header they start from decodes as it stands, so their
// refusals come from what they change.
TEST(EventLog, SpecIdRecordLaidOutByHandDecodes) {
  eventlog::CryptoAgileLog decoded =
      eventlog::DecodeCryptoAgileLog(SpecIdRecord(SpecIdData(kSha256)));
  EXPECT_TRUE(decoded.ok()) << decoded.Error();
}

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefusedWithAReason) {
  Bytes log = GetParam().log();
  eventlog::CryptoAgileLog decoded = eventlog::DecodeCryptoAgileLog(log.data(), log.size());
  EXPECT_FALSE(decoded.ok());
  EXPECT_NE(decoded.Error().find(GetParam().error), std::string::npos) << decoded.Error();
  // The faults lie in the header or in the first record after it, so no event may be reported.
  EXPECT_TRUE(decoded.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, testing::ValuesIn(kMalformedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The log as the operating system's tools read it.

bool HaveTpm2Eventlog() { return std::system("command -v tpm2_eventlog >/dev/null 2>&1") == 0; }

// The "pcrs:" section of tpm2_eventlog's output: bank name to PCR index to
// lowercase hexadecimal value.
std::map<std::string, std::map<unsigned, std::string>> ReplayedPcrs(const std::string &output) {
  // A bank line has exactly two spaces before its name, as in "  sha256:". A value line such as "
  // 2 : 0xAB" gives the index and the digits without the 0x.
  static const std::regex bank(R"(^  (\w+):\s*$)");
  static const std::regex value(R"(^\s+(\d+)\s*:\s*0x([0-9a-fA-F]+)\s*$)");
  std::map<std::string, std::map<unsigned, std::string>> pcrs;
  std::istringstream lines(output);
  std::string line, current;
  // The output lists the events first, and lines there could look like banks or values, so nothing
  // is matched until the line "pcrs:" has been seen.
  bool in_pcrs = false;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (line == "pcrs:") {
      in_pcrs = true;
    } else if (!in_pcrs) {
      continue;
    } else if (std::regex_match(line, match, bank)) {
      current = match[1];
      // Creates the bank even when no value follows, so that the caller's count of banks includes
      // an empty one.
      pcrs[current];
    } else if (!current.empty() && std::regex_match(line, match, value)) {
      std::string hex = match[2];
      // The value is compared with HexBytes, which gives lowercase. The cast is needed because
      // tolower is undefined for negative char values.
      for (char &c : hex) c = (char)std::tolower((unsigned char)c);
      pcrs[current][(unsigned)std::stoul(match[1])] = hex;
    }
  }
  return pcrs;
}

struct ToolCase {
  const char *name;
  // The banks the simulated TPM is given, and also the exact set expected back from the tool.
  std::vector<uint16_t> banks;
};

std::ostream &operator<<(std::ostream &os, const ToolCase &c) { return os << c.name; }

const ToolCase kToolCases[] = {
    {"Sha256Sha384ByDefault", {TPM_ALG_SHA256, TPM_ALG_SHA384}},
    {"AllFour", {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}},
    {"Sha1", {TPM_ALG_SHA1}},
};

class Tpm2Eventlog : public test::SimTest, public testing::WithParamInterface<ToolCase> {};

TEST_P(Tpm2Eventlog, ParsesTheLogAndReplaysPcr2AsWeDo) {
  if (!HaveTpm2Eventlog()) {
    GTEST_SKIP() << "tpm2_eventlog not found: install Debian's tpm2-tools to check the log "
                    "with the operating system's reader";
  }
  test::BindKit(m());
  // The TPM is set up with the case's banks and installed before the driver runs, so the driver
  // can find its protocol.
  sim::Tcg2Tpm tpm(sim::Tcg2Tpm::Options{.banks = GetParam().banks});
  tpm.Install(m());
  // Three measurements of the driver's size into PCR 2, through the driver.
  for (uint8_t i = 0; i < 3; i++) {
    // The fill bytes change with i, so the three extends differ and a replay in another order
    // would give another PCR value.
    Bytes record(228, (uint8_t)(0x30 + i)), measured(96, (uint8_t)(0x90 + i));
    sim::RunResult result = m().Run([&]() -> EFI_STATUS {
      return MeasureAndLogToTpm(2, 0x800000E1, record.data(), (UINT32)record.size(),
                                measured.data(), measured.size());
    });
    ASSERT_EQ(result.status, EFI_SUCCESS);
  }
  // The process id and the case name keep tests that run at the same time from writing to one
  // file.
  const std::string path = testing::TempDir() + "/ferncliff-eventlog-" + std::to_string(getpid()) +
                           "-" + GetParam().name + ".bin";
  tpm.WriteLog(path);
  std::ifstream file(path, std::ios::binary);
  Bytes written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, tpm.Log());

  auto [status, output] = test::RunCommand("tpm2_eventlog '" + path + "' 2>&1");
  // Removed before the assertions, so a failing one leaves no file behind.
  std::remove(path.c_str());

  ASSERT_EQ(status, 0) << output;
  size_t events = 0;
  for (size_t at = output.find("- EventNum:"); at != std::string::npos;
       at = output.find("- EventNum:", at + 1)) {
    events++;
  }
  // The three measurements and the header record, which the tool counts as an event.
  EXPECT_EQ(events, 4u) << output;
  auto replayed = ReplayedPcrs(output);
  ASSERT_EQ(replayed.size(), GetParam().banks.size()) << output;
  for (uint16_t alg : GetParam().banks) {
    const char *name = eventlog::FindAlgorithm(alg)->name;
    // Asserted first because operator[] below would quietly create a missing bank.
    ASSERT_TRUE(replayed.count(name)) << name << "\n" << output;
    EXPECT_EQ(replayed[name][2], eventlog::HexBytes(tpm.Pcr(alg, 2))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Tpm2Eventlog, testing::ValuesIn(kToolCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
