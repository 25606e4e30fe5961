// Tests of the simulated TPMs behind EFI_TCG2_PROTOCOL and EFI_TCG_PROTOCOL:
// the input checks of HashLogExtendEvent, PCR values against a computation
// made here with OpenSSL directly, the logs against the PCRs in every bank
// combination, the capability and event-log reports, and failure modes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Format.h"
#include "sim/PlatformGuids.h"
#include "sim/Tpm.h"
#include "tests/support/SimTest.h"

namespace {

using sim::Bytes;

// Calls the protocol functions of the simulated TCG2 and TCG 1.2 TPMs directly and checks the
// statuses, PCRs and logs that result. Expected values come from the helpers at the top, which
// hash with OpenSSL and lay out event bytes by hand. Tcg2Measure and TcgMeasure in the fixture
// wrap one measurement and use Pattern(5, pcr) as the event data, so the log tests can rebuild
// that data from the PCR number alone. Parameterized suites cover input checks, bank lists and
// capability sizes; single tests cover full logs, forced failures, refused functions and
// installation. Each test builds its own model, so its PCRs start at zero.
constexpr uint32_t kEventType = 0x800000E1;

// Throws for an unknown algorithm, so a new bank in kBankCases without an entry here stops with a
// clear message instead of handing OpenSSL a null digest.
const EVP_MD *Md(uint16_t alg) {
  switch (alg) {
    case TPM_ALG_SHA1:
      return EVP_sha1();
    case TPM_ALG_SHA256:
      return EVP_sha256();
    case TPM_ALG_SHA384:
      return EVP_sha384();
    case TPM_ALG_SHA512:
      return EVP_sha512();
    case TPM_ALG_SM3_256:
      return EVP_sm3();
  }
  throw std::invalid_argument("no digest for this algorithm in the test");
}

// The TCG2 capability names banks by bit, not by TPM algorithm number. An unknown algorithm gives
// 0, which adds nothing to a mask.
uint32_t BootHashBit(uint16_t alg) {
  switch (alg) {
    case TPM_ALG_SHA1:
      return EFI_TCG2_BOOT_HASH_ALG_SHA1;
    case TPM_ALG_SHA256:
      return EFI_TCG2_BOOT_HASH_ALG_SHA256;
    case TPM_ALG_SHA384:
      return EFI_TCG2_BOOT_HASH_ALG_SHA384;
    case TPM_ALG_SHA512:
      return EFI_TCG2_BOOT_HASH_ALG_SHA512;
    case TPM_ALG_SM3_256:
      return EFI_TCG2_BOOT_HASH_ALG_SM3_256;
  }
  return 0;
}

// Computed with OpenSSL directly, not through the simulator's helpers.
Bytes Digest(uint16_t alg, const Bytes &data) {
  // The buffer starts at the largest digest size OpenSSL has and is cut to the length reported,
  // for example 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, Md(alg), nullptr);
  out.resize(size);
  return out;
}

// A PCR extended from zero with each buffer: PCR_new = H(PCR_old || H(data)).
Bytes ExpectedPcr(uint16_t alg, const std::vector<Bytes> &measured) {
  // With no measurements this is returned as it is, which gives the expected value of an untouched
  // PCR.
  Bytes pcr(EVP_MD_size(Md(alg)), 0);
  for (const Bytes &data : measured) {
    Bytes input = pcr;
    Bytes digest = Digest(alg, data);
    // For SHA-256 this hashes 32 + 32 = 64 bytes. The old value comes first, so the order of the
    // measurements changes the result.
    input.insert(input.end(), digest.begin(), digest.end());
    pcr = Digest(alg, input);
  }
  return pcr;
}

// The same size and seed give the same bytes again, which lets tests rebuild expected data instead
// of keeping it. Seeds 1 and 2 start at 31 and 62; values wrap at 256.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(seed * 31 + i);
  return bytes;
}

// Writes in the host's byte order, which matches the structures the models read in place. The four
// bytes must lie within the buffer.
void Put32(Bytes &bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

// An EFI_TCG2_EVENT laid out by hand: Size, the 14-byte header, the data.
Bytes Tcg2Event(uint32_t pcr, uint32_t type, const Bytes &data, uint32_t header_size = 14) {
  // The 18 bytes are Size (4), HeaderSize (4), HeaderVersion (2), PCRIndex (4) and EventType (4).
  // Five bytes of data give an event of 23.
  Bytes event(18 + data.size());
  Put32(event, 0, (uint32_t)event.size());
  // Only the field changes with header_size, not the layout, so a test can claim a wrong size over
  // otherwise correct bytes.
  Put32(event, 4, header_size);
  // HeaderVersion is two bytes wide; the upper one is already zero from the vector.
  event[8] = 1;  // HeaderVersion
  Put32(event, 10, pcr);
  Put32(event, 14, type);
  std::copy(data.begin(), data.end(), event.begin() + 18);
  return event;
}

// A TCG_PCR_EVENT laid out by hand, digest zero.
Bytes TcgEvent(uint32_t pcr, uint32_t type, const Bytes &data) {
  // PCRIndex (4), EventType (4), the SHA-1 digest (20) and EventSize (4) make 32 bytes. Bytes 8 to
  // 27 are left at zero for the model to fill.
  Bytes event(32 + data.size());
  Put32(event, 0, pcr);
  Put32(event, 4, type);
  Put32(event, 28, (uint32_t)data.size());
  std::copy(data.begin(), data.end(), event.begin() + 32);
  return event;
}

// Collects every call of that name since the trace began. Comparing the whole list checks the
// number and order of calls as well as their statuses.
std::vector<EFI_STATUS> RecordedStatuses(sim::Machine &machine, const char *name) {
  std::vector<EFI_STATUS> statuses;
  for (const sim::Event *call : machine.Trace().Calls(name)) statuses.push_back(call->status);
  return statuses;
}

bool AllZero(const eventlog::PcrBank &bank) {
  for (const Bytes &pcr : bank) {
    for (uint8_t byte : pcr) {
      if (byte != 0) return false;
    }
  }
  return true;
}

class TpmModelTest : public test::SimTest {
 protected:
  // The model receives the address of the data as a number. The by-value parameter and the local
  // event both live until the call has returned, which is as long as the address is needed here.
  EFI_STATUS Tcg2Measure(sim::Tcg2Tpm &tpm, uint32_t pcr, Bytes data, uint64_t flags = 0) {
    Bytes event = Tcg2Event(pcr, kEventType, Pattern(5, (uint8_t)pcr));
    return tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), flags,
                                              (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(),
                                              data.size(), (EFI_TCG2_EVENT *)event.data());
  }
  // The model writes the digest into the event it is given, so event_out receives the buffer as it
  // stands after the call. It may be null when the caller does not need that.
  EFI_STATUS TcgMeasure(sim::Tcg12Tpm &tpm, uint32_t pcr, const Bytes &data, Bytes *event_out,
                        UINT32 *number = nullptr, EFI_PHYSICAL_ADDRESS *last = nullptr) {
    Bytes event = TcgEvent(pcr, kEventType, Pattern(5, (uint8_t)pcr));
    UINT32 number_local = 1;
    EFI_PHYSICAL_ADDRESS last_local = 0;
    // The model refuses a null event number or last entry, so local variables stand in when the
    // caller passes none.
    EFI_STATUS status = tpm.Protocol()->HashLogExtendEvent(
        tpm.Protocol(), (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(), data.size(), TPM_ALG_SHA,
        (TCG_PCR_EVENT *)event.data(), number ? number : &number_local, last ? last : &last_local);
    if (event_out) *event_out = event;
    return status;
  }
};

// ---------------------------------------------------------------------------
// TCG2: input checks.

struct Tcg2Request {
  // The defaults describe a request that succeeds, so each case names just the fields it changes.
  bool null_this = false;
  bool foreign_this = false;
  bool null_event = false;
  bool null_data = false;
  uint64_t length = 16;
  // Goes into the Size field only. The buffer behind it keeps its 18 + 5 = 23 bytes.
  uint32_t size = 18 + 5;
  uint32_t header_size = 14;
  uint32_t pcr = 2;
  uint64_t flags = 0;
};

struct Tcg2InputCase {
  const char *name;
  Tcg2Request request;
  EFI_STATUS expected;
};

std::ostream &operator<<(std::ostream &os, const Tcg2InputCase &c) { return os << c.name; }

// Limits are tested from both sides: Size 17 and 18, PCR 23 and 24, and a header size one below
// and one above 14. NullDataWithLengthIsInvalid relies on the default length of 16.
const Tcg2InputCase kTcg2InputCases[] = {
    {"NullThisIsInvalid", {.null_this = true}, EFI_INVALID_PARAMETER},
    {"ForeignThisIsInvalid", {.foreign_this = true}, EFI_INVALID_PARAMETER},
    {"NullEventIsInvalid", {.null_event = true}, EFI_INVALID_PARAMETER},
    {"NullDataWithLengthIsInvalid", {.null_data = true}, EFI_INVALID_PARAMETER},
    {"NullDataWithoutLengthMeasuresNothing", {.null_data = true, .length = 0}, EFI_SUCCESS},
    {"SizeBelowHeaderAndSizeFieldIsInvalid", {.size = 17}, EFI_INVALID_PARAMETER},
    {"HeaderAndSizeFieldWithoutEventDataIsAccepted", {.size = 18}, EFI_SUCCESS},
    {"HeaderSizeBelow14IsInvalid", {.header_size = 13}, EFI_INVALID_PARAMETER},
    {"HeaderSizeAbove14IsInvalid", {.header_size = 15}, EFI_INVALID_PARAMETER},
    {"Pcr24IsInvalid", {.pcr = 24}, EFI_INVALID_PARAMETER},
    {"Pcr23IsAccepted", {.pcr = 23}, EFI_SUCCESS},
    {"PeCoffImageIsUnsupported", {.flags = PE_COFF_IMAGE}, EFI_UNSUPPORTED},
};

class Tcg2Input : public TpmModelTest, public testing::WithParamInterface<Tcg2InputCase> {};

TEST_P(Tcg2Input, IsCheckedBeforeAnythingChanges) {
  const Tcg2Request &r = GetParam().request;
  sim::Tcg2Tpm tpm;
  // A copy has the same function pointers but another address, so it is refused only if the model
  // compares the pointer itself.
  EFI_TCG2_PROTOCOL foreign = *tpm.Protocol();
  Bytes event_data = Pattern(5, 9);
  Bytes event = Tcg2Event(r.pcr, kEventType, event_data, r.header_size);
  // Replaces the true size of 23 that Tcg2Event wrote.
  Put32(event, 0, r.size);
  Bytes data = Pattern(16, 3);
  EFI_TCG2_PROTOCOL *self = r.null_this ? nullptr : r.foreign_this ? &foreign : tpm.Protocol();

  EFI_STATUS status = tpm.Protocol()->HashLogExtendEvent(
      self, r.flags, r.null_data ? 0 : (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(), r.length,
      r.null_event ? nullptr : (EFI_TCG2_EVENT *)event.data());

  EXPECT_EQ(sim::StatusName(status), sim::StatusName(GetParam().expected));
  // A refused call has to be recorded too, once and with the status the caller saw.
  EXPECT_EQ(RecordedStatuses(m(), "Tcg2.HashLogExtendEvent"),
            std::vector<EFI_STATUS>{GetParam().expected});
  eventlog::CryptoAgileLog log = tpm.DecodedLog();
  ASSERT_TRUE(log.ok()) << log.Error();
  if (EFI_ERROR(GetParam().expected)) {
    // A refusal must leave every bank untouched, not just the PCR that was asked for.
    for (const auto &[alg, bank] : tpm.Pcrs()) EXPECT_TRUE(AllZero(bank)) << alg;
    EXPECT_TRUE(log.events.empty());
    return;
  }
  // Null data with length 0 still counts as a measurement: the PCR is extended with the digest of
  // an empty input, and one event is logged.
  Bytes hashed = r.null_data ? Bytes() : Bytes(data.begin(), data.begin() + r.length);
  EXPECT_EQ(tpm.Pcr(TPM_ALG_SHA256, r.pcr), ExpectedPcr(TPM_ALG_SHA256, {hashed}));
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].pcr, r.pcr);
  // The logged data length comes from Size: 23 keeps all 5 bytes, 18 keeps none.
  EXPECT_EQ(log.events[0].data, Bytes(event_data.begin(), event_data.begin() + (r.size - 18)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Tcg2Input, testing::ValuesIn(kTcg2InputCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TCG2: PCRs and log in every bank combination.

struct BankCase {
  const char *name;
  // The order matters, because the log has to list its algorithms and digests in the same order.
  std::vector<uint16_t> banks;
};

std::ostream &operator<<(std::ostream &os, const BankCase &c) { return os << c.name; }

// Sha512BeforeSha1 is out of numerical order, so it fails if the model sorts the banks.
const BankCase kBankCases[] = {
    {"Sha1", {TPM_ALG_SHA1}},
    {"Sha256", {TPM_ALG_SHA256}},
    {"Sha384", {TPM_ALG_SHA384}},
    {"Sha512", {TPM_ALG_SHA512}},
    {"Sha256Sha384ByDefault", {TPM_ALG_SHA256, TPM_ALG_SHA384}},
    {"AllFour", {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}},
    {"Sha512BeforeSha1", {TPM_ALG_SHA512, TPM_ALG_SHA1}},
    {"Sm3WithSha256", {TPM_ALG_SM3_256, TPM_ALG_SHA256}},
};

class Tcg2Banks : public TpmModelTest, public testing::WithParamInterface<BankCase> {
 protected:
  void SetUp() override {
    TpmModelTest::SetUp();
    tpm_ = std::make_unique<sim::Tcg2Tpm>(sim::Tcg2Tpm::Options{.banks = GetParam().banks});
  }
  // Two measurements into PCR 2, one into PCR 7.
  void MeasureThree() {
    // An ASSERT needs a function returning void, and a failed one ends this helper, not the test
    // that called it.
    ASSERT_EQ(Tcg2Measure(*tpm_, 2, d1_), EFI_SUCCESS);
    ASSERT_EQ(Tcg2Measure(*tpm_, 2, d2_), EFI_SUCCESS);
    ASSERT_EQ(Tcg2Measure(*tpm_, 7, d3_), EFI_SUCCESS);
  }
  Bytes d1_ = Pattern(96, 1), d2_ = Pattern(96, 2), d3_ = Pattern(7, 3);
  std::unique_ptr<sim::Tcg2Tpm> tpm_;
};

TEST_P(Tcg2Banks, PcrsFollowAnIndependentComputation) {
  MeasureThree();
  ASSERT_EQ(tpm_->Pcrs().size(), GetParam().banks.size());
  for (uint16_t alg : GetParam().banks) {
    for (uint32_t index = 0; index < 24; index++) {
      // All 24 PCRs are checked, so an extend that reached a wrong index shows up as a PCR that is
      // no longer zero.
      Bytes expected = index == 2   ? ExpectedPcr(alg, {d1_, d2_})
                       : index == 7 ? ExpectedPcr(alg, {d3_})
                                    : ExpectedPcr(alg, {});
      // Compared as hex text so that a mismatch prints readable digests.
      EXPECT_EQ(eventlog::HexBytes(tpm_->Pcr(alg, index)), eventlog::HexBytes(expected))
          << "bank " << sim::Hex(alg) << " PCR " << index;
    }
  }
}

// Decodes the log and checks it from the outside in: the header event, then each record with one
// digest per bank, then the PCR values that follow from replaying those digests.
TEST_P(Tcg2Banks, LogReplaysToThePcrs) {
  MeasureThree();
  eventlog::CryptoAgileLog log = tpm_->DecodedLog();
  ASSERT_TRUE(log.ok()) << log.Error();

  const eventlog::SpecIdEvent &spec = log.spec_id;
  EXPECT_EQ(spec.platform_class, 0u);
  EXPECT_EQ(spec.spec_version_minor, 0);
  EXPECT_EQ(spec.spec_version_major, 2);
  EXPECT_EQ(spec.spec_errata, 2);
  EXPECT_EQ(spec.uintn_size, 2);
  EXPECT_TRUE(spec.vendor_info.empty());
  ASSERT_EQ(spec.algorithms.size(), GetParam().banks.size());
  for (size_t i = 0; i < spec.algorithms.size(); i++) {
    EXPECT_EQ(spec.algorithms[i].id, GetParam().banks[i]);
    EXPECT_EQ(spec.algorithms[i].digest_size, EVP_MD_size(Md(GetParam().banks[i])));
  }

  // Has to repeat the order and PCR numbers of MeasureThree.
  const std::vector<std::pair<uint32_t, Bytes>> measured = {{2, d1_}, {2, d2_}, {7, d3_}};
  ASSERT_EQ(log.events.size(), measured.size());
  for (size_t e = 0; e < measured.size(); e++) {
    const eventlog::Event2 &event = log.events[e];
    EXPECT_EQ(event.pcr, measured[e].first);
    EXPECT_EQ(event.type, kEventType);
    // Both events for PCR 2 carry the same data, so only their digests tell them apart.
    EXPECT_EQ(event.data, Pattern(5, (uint8_t)measured[e].first));
    ASSERT_EQ(event.digests.size(), GetParam().banks.size());
    for (size_t b = 0; b < event.digests.size(); b++) {
      EXPECT_EQ(event.digests[b].alg, GetParam().banks[b]);
      EXPECT_EQ(event.digests[b].digest, Digest(GetParam().banks[b], measured[e].second));
    }
  }
  // Rebuilds the PCRs from the logged digests. Equality over the whole map means that log and PCRs
  // agree in every bank, including the PCRs left at zero.
  EXPECT_EQ(eventlog::Replay(log), tpm_->Pcrs());

  // The TCG 1.2-format log exists only with a SHA-1 bank, and replays too.
  eventlog::Sha1Log sha1 = eventlog::DecodeSha1Log(tpm_->Sha1FormatLog());
  ASSERT_TRUE(sha1.ok()) << sha1.Error();
  if (tpm_->Pcrs().count(TPM_ALG_SHA1)) {
    EXPECT_EQ(sha1.events.size(), measured.size());
    EXPECT_EQ(eventlog::ReplaySha1(sha1), tpm_->Pcrs().at(TPM_ALG_SHA1));
  } else {
    // Without a SHA-1 bank the old format still decodes without error, just with no events.
    EXPECT_TRUE(sha1.events.empty());
  }
}

// Asks for the log before and after measuring, then in the older format, and compares the memory
// at the returned address with the model's own copy.
TEST_P(Tcg2Banks, GetEventLogHandsOverTheLogInMemory) {
  EFI_TCG2_PROTOCOL *tcg2 = tpm_->Protocol();
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  // Starts as TRUE so that the later check for FALSE shows the function wrote it.
  BOOLEAN truncated = TRUE;
  ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
            EFI_SUCCESS);
  EXPECT_NE(location, 0u);
  // With nothing measured, the last entry is the header event at the very start of the log.
  EXPECT_EQ(last, location) << "only the header event";

  MeasureThree();
  ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
            EFI_SUCCESS);
  Bytes log = tpm_->Log();
  const uint8_t *memory = reinterpret_cast<const uint8_t *>((uintptr_t)location);
  EXPECT_EQ(Bytes(memory, memory + log.size()), log);
  // The last entry is the address where the final event begins, not where the log ends.
  EXPECT_EQ(last - location, tpm_->DecodedLog().events.back().offset);
  EXPECT_FALSE(truncated);

  ASSERT_EQ(
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
      EFI_SUCCESS);
  if (tpm_->Pcrs().count(TPM_ALG_SHA1)) {
    Bytes sha1 = tpm_->Sha1FormatLog();
    memory = reinterpret_cast<const uint8_t *>((uintptr_t)location);
    EXPECT_EQ(Bytes(memory, memory + sha1.size()), sha1);
    EXPECT_EQ(last - location, eventlog::DecodeSha1Log(sha1).events.back().offset);
  } else {
    // A missing SHA-1 log is not an error: the call succeeds and both addresses come back as 0.
    EXPECT_EQ(location, 0u);
    EXPECT_EQ(last, 0u);
  }
}

TEST_P(Tcg2Banks, CapabilityReportsTheBanks) {
  EFI_TCG2_PROTOCOL *tcg2 = tpm_->Protocol();
  uint32_t active = 0;
  // The AllFour case gives 1 | 2 | 4 | 8 = 0xF, and the default pair of SHA-256 and SHA-384 gives
  // 6.
  for (uint16_t alg : GetParam().banks) active |= BootHashBit(alg);

  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  // The caller must set Size first, because the model reads it to decide how much it may write.
  capability.Size = sizeof(capability);
  ASSERT_EQ(tcg2->GetCapability(tcg2, &capability), EFI_SUCCESS);
  EXPECT_EQ(capability.ActivePcrBanks, active);
  // The model may support more algorithms than are active, so only the active bits are required
  // here, and the bank count below has a lower limit only.
  EXPECT_EQ(capability.HashAlgorithmBitmap & active, active);
  EXPECT_GE(capability.NumberOfPCRBanks, GetParam().banks.size());
  EXPECT_EQ(capability.SupportedEventLogs,
            EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_TRUE(capability.TPMPresentFlag);

  UINT32 banks = 0;
  ASSERT_EQ(tcg2->GetActivePcrBanks(tcg2, &banks), EFI_SUCCESS);
  EXPECT_EQ(banks, active);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tcg2Banks, testing::ValuesIn(kBankCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TCG2: capability structure versions.

struct CapabilitySizeCase {
  const char *name;
  uint8_t size_in;
  EFI_STATUS expected;
  // For a refused call this is the size the caller would need, not the number of bytes written.
  uint8_t size_out;
  uint8_t minor;  // structure and protocol version 1.minor
};

std::ostream &operator<<(std::ostream &os, const CapabilitySizeCase &c) { return os << c.name; }

// The record is capped at 36 bytes even if the caller offers 48. Exactly 28 bytes selects the
// shorter 1.0 record, and 27 is refused with 36 reported back. The minor version of the refused
// case is not compared.
const CapabilitySizeCase kCapabilitySizeCases[] = {
    {"CurrentSizeGetsVersion11", 36, EFI_SUCCESS, 36, 1},
    {"LargerSizeGetsVersion11", 48, EFI_SUCCESS, 36, 1},
    {"Version10SizeGetsVersion10", 28, EFI_SUCCESS, 28, 0},
    {"SmallerSizeIsTooSmall", 27, EFI_BUFFER_TOO_SMALL, 36, 0},
};

class CapabilitySize : public TpmModelTest,
                       public testing::WithParamInterface<CapabilitySizeCase> {};

TEST_P(CapabilitySize, WritesOnlyTheRecordTheCallerHasRoomFor) {
  const CapabilitySizeCase &c = GetParam();
  sim::Tcg2Tpm tpm;
  uint8_t memory[64];
  // The fill value makes every byte the model did not write recognizable afterwards.
  std::memset(memory, 0xCC, sizeof(memory));
  // Size is the first byte of the structure, and the only input the model gets from it.
  memory[0] = c.size_in;
  auto *capability = reinterpret_cast<EFI_TCG2_BOOT_SERVICE_CAPABILITY *>(memory);

  ASSERT_EQ(tpm.Protocol()->GetCapability(tpm.Protocol(), capability), c.expected);

  EXPECT_EQ(capability->Size, c.size_out);
  // A refusal may change the Size byte and nothing else, so the scan starts at 1. For the 1.0
  // record it starts at 28 and runs to byte 63.
  size_t written = c.expected == EFI_SUCCESS ? c.size_out : 1;
  for (size_t i = written; i < sizeof(memory); i++) {
    EXPECT_EQ(memory[i], 0xCC) << "byte " << i;
  }
  if (c.expected != EFI_SUCCESS) return;
  EXPECT_EQ(capability->StructureVersion.Major, 1);
  EXPECT_EQ(capability->StructureVersion.Minor, c.minor);
  EXPECT_EQ(capability->ProtocolVersion.Minor, c.minor);
  EXPECT_TRUE(capability->TPMPresentFlag);
}

INSTANTIATE_TEST_SUITE_P(Cases, CapabilitySize, testing::ValuesIn(kCapabilitySizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TCG2: other behaviours.

TEST_F(TpmModelTest, Tcg2ExtendOnlyExtendsWithoutLogging) {
  sim::Tcg2Tpm tpm;
  Bytes data = Pattern(32, 4);
  ASSERT_EQ(Tcg2Measure(tpm, 4, data, EFI_TCG2_EXTEND_ONLY), EFI_SUCCESS);
  // SHA-384 is one of the two banks a model has by default, so no options are needed.
  EXPECT_EQ(tpm.Pcr(TPM_ALG_SHA384, 4), ExpectedPcr(TPM_ALG_SHA384, {data}));
  EXPECT_TRUE(tpm.DecodedLog().events.empty());
}

TEST_F(TpmModelTest, Tcg2FullLogKeepsTheExtendAndReportsVolumeFull) {
  // Room for the header event and exactly one record.
  const size_t spec_id = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor({TPM_ALG_SHA256})).size();
  // PCR, type and digest count take 12 bytes, followed by the algorithm (2), the SHA-256 digest
  // (32), the data length (4) and the 5 bytes of event data from Tcg2Measure: 55 in all. Changing
  // that data length would break this test.
  const size_t record = 12 + 2 + 32 + 4 + 5;
  sim::Tcg2Tpm tpm({.banks = {TPM_ALG_SHA256}, .log_capacity = spec_id + record});
  Bytes d1 = Pattern(8, 1), d2 = Pattern(8, 2);

  EXPECT_EQ(Tcg2Measure(tpm, 2, d1), EFI_SUCCESS);
  EXPECT_EQ(Tcg2Measure(tpm, 2, d2), EFI_VOLUME_FULL);

  // The PCR holds both measurements although the second call reported an error, so after this
  // failure the log no longer replays to the PCR. The TCG 1.2 model refuses before it extends.
  EXPECT_EQ(tpm.Pcr(TPM_ALG_SHA256, 2), ExpectedPcr(TPM_ALG_SHA256, {d1, d2}));
  EXPECT_EQ(tpm.DecodedLog().events.size(), 1u);
  EFI_PHYSICAL_ADDRESS location, last;
  // Starts as FALSE so that the TRUE below must come from the call.
  BOOLEAN truncated = FALSE;
  ASSERT_EQ(tpm.Protocol()->GetEventLog(tpm.Protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                        &last, &truncated),
            EFI_SUCCESS);
  EXPECT_TRUE(truncated);
}

TEST_F(TpmModelTest, Tcg2FailStatusFailsEveryCallAndChangesNothing) {
  sim::Tcg2Tpm tpm({.fail_status = EFI_DEVICE_ERROR});
  for (int i = 0; i < 3; i++) EXPECT_EQ(Tcg2Measure(tpm, 2, Pattern(8, i)), EFI_DEVICE_ERROR);
  for (const auto &[alg, bank] : tpm.Pcrs()) EXPECT_TRUE(AllZero(bank));
  EXPECT_TRUE(tpm.DecodedLog().events.empty());
  // Three entries, one for each call: a forced failure does not keep the call out of the trace.
  EXPECT_EQ(RecordedStatuses(m(), "Tcg2.HashLogExtendEvent"),
            std::vector<EFI_STATUS>(3, EFI_DEVICE_ERROR));
}

TEST_F(TpmModelTest, Tcg2InjectedFaultFailsOnlyTheNthCall) {
  sim::Tcg2Tpm tpm;
  m().Faults().FailNth("Tcg2.HashLogExtendEvent", 2, EFI_DEVICE_ERROR);
  Bytes d1 = Pattern(8, 1), d2 = Pattern(8, 2), d3 = Pattern(8, 3);
  EXPECT_EQ(Tcg2Measure(tpm, 2, d1), EFI_SUCCESS);
  EXPECT_EQ(Tcg2Measure(tpm, 2, d2), EFI_DEVICE_ERROR);
  EXPECT_EQ(Tcg2Measure(tpm, 2, d3), EFI_SUCCESS);
  // The expected chain skips d2, because the failed call neither extends nor logs. The third call
  // continues from the value d1 left.
  EXPECT_EQ(tpm.Pcr(TPM_ALG_SHA256, 2), ExpectedPcr(TPM_ALG_SHA256, {d1, d3}));
  EXPECT_EQ(tpm.DecodedLog().events.size(), 2u);
}

TEST_F(TpmModelTest, Tcg2RefusesNullArgumentsAndUnknownLogFormats) {
  sim::Tcg2Tpm tpm;
  EFI_TCG2_PROTOCOL *tcg2 = tpm.Protocol();
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  capability.Size = sizeof(capability);
  EFI_PHYSICAL_ADDRESS location, last;
  BOOLEAN truncated;
  UINT32 banks;
  EXPECT_EQ(tcg2->GetCapability(nullptr, &capability), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2->GetCapability(tcg2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, nullptr, &last, &truncated),
            EFI_INVALID_PARAMETER);
  // The two known formats have the values 1 and 2, so 4 is neither of them.
  EXPECT_EQ(tcg2->GetEventLog(tcg2, 4, &location, &last, &truncated), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2->GetActivePcrBanks(tcg2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2->GetActivePcrBanks(nullptr, &banks), EFI_INVALID_PARAMETER);
}

// These functions answer EFI_UNSUPPORTED but still record the call, so a caller that relies on one
// shows up in the trace.
TEST_F(TpmModelTest, Tcg2UnmodelledFunctionsAreUnsupported) {
  sim::Tcg2Tpm tpm;
  EFI_TCG2_PROTOCOL *tcg2 = tpm.Protocol();
  UINT8 in[10] = {}, out[10] = {};
  UINT32 present, response;
  EXPECT_EQ(tcg2->SubmitCommand(tcg2, sizeof(in), in, sizeof(out), out), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg2->SetActivePcrBanks(tcg2, EFI_TCG2_BOOT_HASH_ALG_SHA1), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg2->GetResultOfSetActivePcrBanks(tcg2, &present, &response), EFI_UNSUPPORTED);
  EXPECT_EQ(m().Trace().CountCalls("Tcg2.SubmitCommand") +
                m().Trace().CountCalls("Tcg2.SetActivePcrBanks") +
                m().Trace().CountCalls("Tcg2.GetResultOfSetActivePcrBanks"),
            3u);
}

TEST_F(TpmModelTest, Tcg2RefusesBankListsItCannotModel) {
  using Options = sim::Tcg2Tpm::Options;
  // The constructor refuses an empty list, a repeated bank and an unknown algorithm. Banks are
  // keyed by algorithm, so a repeated one could not have PCRs of its own.
  EXPECT_THROW(sim::Tcg2Tpm(Options{.banks = {}}), std::invalid_argument);
  EXPECT_THROW(sim::Tcg2Tpm(Options{.banks = {TPM_ALG_SHA256, TPM_ALG_SHA256}}),
               std::invalid_argument);
  EXPECT_THROW(sim::Tcg2Tpm(Options{.banks = {0x0099}}), std::invalid_argument);
}

TEST_F(TpmModelTest, Tcg2InstallsOnANewHandle) {
  sim::Tcg2Tpm tpm;
  EFI_HANDLE handle = tpm.Install(m());
  EXPECT_NE(handle, m().ImageHandle());
  EXPECT_TRUE(m().HasProtocol(handle, sim::kTcg2ProtocolGuid));
  // The machine has to hand out the model's own structure, since HashLogExtendEvent refuses a copy
  // as This.
  EXPECT_EQ(m().FindProtocol(sim::kTcg2ProtocolGuid), tpm.Protocol());
}

// ---------------------------------------------------------------------------
// TCG 1.2: input checks.

struct TcgRequest {
  // As with the TCG2 requests, the defaults describe a call that succeeds.
  bool null_this = false;
  bool foreign_this = false;
  bool null_event = false;
  bool null_number = false;
  bool null_last = false;
  bool null_data = false;
  uint64_t length = 16;
  uint32_t algorithm = TPM_ALG_SHA;
  uint32_t pcr = 2;
};

struct TcgInputCase {
  const char *name;
  TcgRequest request;
  EFI_STATUS expected;
};

std::ostream &operator<<(std::ostream &os, const TcgInputCase &c) { return os << c.name; }

// This protocol takes SHA-1 only, so another algorithm is unsupported rather than invalid. Both
// output pointers are required here, while StatusCheck accepts null for its outputs.
const TcgInputCase kTcgInputCases[] = {
    {"NullThisIsInvalid", {.null_this = true}, EFI_INVALID_PARAMETER},
    {"ForeignThisIsInvalid", {.foreign_this = true}, EFI_INVALID_PARAMETER},
    {"NullEventIsInvalid", {.null_event = true}, EFI_INVALID_PARAMETER},
    {"NullEventNumberIsInvalid", {.null_number = true}, EFI_INVALID_PARAMETER},
    {"NullLastEntryIsInvalid", {.null_last = true}, EFI_INVALID_PARAMETER},
    {"NullDataWithLengthIsInvalid", {.null_data = true}, EFI_INVALID_PARAMETER},
    {"NullDataWithoutLengthIsAccepted", {.null_data = true, .length = 0}, EFI_SUCCESS},
    {"Sha256IsUnsupported", {.algorithm = TPM_ALG_SHA256}, EFI_UNSUPPORTED},
    {"Pcr24IsInvalid", {.pcr = 24}, EFI_INVALID_PARAMETER},
    {"Pcr23IsAccepted", {.pcr = 23}, EFI_SUCCESS},
};

class TcgInput : public TpmModelTest, public testing::WithParamInterface<TcgInputCase> {};

TEST_P(TcgInput, IsCheckedBeforeAnythingChanges) {
  const TcgRequest &r = GetParam().request;
  sim::Tcg12Tpm tpm;
  EFI_TCG_PROTOCOL foreign = *tpm.Protocol();
  Bytes event = TcgEvent(r.pcr, kEventType, Pattern(5, 1));
  Bytes data = Pattern(16, 3);
  UINT32 number = 1;
  EFI_PHYSICAL_ADDRESS last = 0;
  EFI_TCG_PROTOCOL *self = r.null_this ? nullptr : r.foreign_this ? &foreign : tpm.Protocol();

  EFI_STATUS status = tpm.Protocol()->HashLogExtendEvent(
      self, r.null_data ? 0 : (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(), r.length, r.algorithm,
      r.null_event ? nullptr : (TCG_PCR_EVENT *)event.data(), r.null_number ? nullptr : &number,
      r.null_last ? nullptr : &last);

  EXPECT_EQ(sim::StatusName(status), sim::StatusName(GetParam().expected));
  EXPECT_EQ(RecordedStatuses(m(), "Tcg.HashLogExtendEvent"),
            std::vector<EFI_STATUS>{GetParam().expected});
  // Read after the call, from the caller's own buffer: a successful call has filled in these 20
  // bytes, and a refused one must leave them at zero.
  Bytes digest(event.begin() + 8, event.begin() + 28);
  if (EFI_ERROR(GetParam().expected)) {
    EXPECT_TRUE(AllZero(tpm.Pcrs()));
    EXPECT_TRUE(tpm.Log().empty());
    EXPECT_EQ(digest, Bytes(20, 0));
    return;
  }
  // The accepted cases measure either all 16 bytes or, with null data, nothing. The empty input
  // still has a digest and still extends the PCR.
  Bytes hashed = r.null_data ? Bytes() : data;
  EXPECT_EQ(digest, Digest(TPM_ALG_SHA1, hashed));
  EXPECT_EQ(tpm.Pcr(r.pcr), ExpectedPcr(TPM_ALG_SHA1, {hashed}));
  EXPECT_EQ(number, 1u);
  EFI_PHYSICAL_ADDRESS location = 0;
  ASSERT_EQ(tpm.Protocol()->StatusCheck(tpm.Protocol(), nullptr, nullptr, &location, nullptr),
            EFI_SUCCESS);
  // This log has no header event, so the first event sits at its very start.
  EXPECT_EQ(last, location);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcgInput, testing::ValuesIn(kTcgInputCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TCG 1.2: measurement, log, failures.

TEST_F(TpmModelTest, TcgFillsTheDigestExtendsAndLogsEachEvent) {
  sim::Tcg12Tpm tpm;
  EFI_TCG_PROTOCOL *tcg = tpm.Protocol();
  const std::vector<std::pair<uint32_t, Bytes>> measured = {
      {2, Pattern(96, 1)}, {2, Pattern(96, 2)}, {7, Pattern(3, 3)}};
  EFI_PHYSICAL_ADDRESS location = 0, last_reported = 0;
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability{};
  ASSERT_EQ(tcg->StatusCheck(tcg, &capability, nullptr, &location, &last_reported), EFI_SUCCESS);
  // Differs from the TCG2 log, where the header event gives a last entry before anything is
  // measured.
  EXPECT_EQ(last_reported, 0u) << "empty log";
  EXPECT_EQ(capability.HashAlgorithmBitmap, 1);
  EXPECT_TRUE(capability.TPMPresentFlag);

  std::vector<EFI_PHYSICAL_ADDRESS> last_entries;
  for (size_t i = 0; i < measured.size(); i++) {
    Bytes event;
    UINT32 number = 1;
    EFI_PHYSICAL_ADDRESS last = 0;
    ASSERT_EQ(TcgMeasure(tpm, measured[i].first, measured[i].second, &event, &number, &last),
              EFI_SUCCESS);
    EXPECT_EQ(Bytes(event.begin() + 8, event.begin() + 28),
              Digest(TPM_ALG_SHA1, measured[i].second));
    // Events are numbered from 1 across all PCRs, so the event for PCR 7 gets number 3.
    EXPECT_EQ(number, i + 1);
    last_entries.push_back(last);
  }

  eventlog::Sha1Log log = tpm.DecodedLog();
  ASSERT_TRUE(log.ok()) << log.Error();
  ASSERT_EQ(log.events.size(), measured.size());
  for (size_t i = 0; i < measured.size(); i++) {
    EXPECT_EQ(log.events[i].pcr, measured[i].first);
    EXPECT_EQ(log.events[i].type, kEventType);
    EXPECT_EQ(log.events[i].digest, Digest(TPM_ALG_SHA1, measured[i].second));
    EXPECT_EQ(log.events[i].data, Pattern(5, (uint8_t)measured[i].first));
    // Each record takes 32 + 5 = 37 bytes, so the offsets are 0, 37 and 74. The location was read
    // before the first measurement, so this also requires that the log does not move as it grows.
    EXPECT_EQ(last_entries[i] - location, log.events[i].offset);
  }
  EXPECT_EQ(tpm.Pcr(2), ExpectedPcr(TPM_ALG_SHA1, {measured[0].second, measured[1].second}));
  EXPECT_EQ(tpm.Pcr(7), ExpectedPcr(TPM_ALG_SHA1, {measured[2].second}));
  EXPECT_EQ(eventlog::ReplaySha1(log), tpm.Pcrs());
  ASSERT_EQ(tcg->StatusCheck(tcg, nullptr, nullptr, nullptr, &last_reported), EFI_SUCCESS);
  EXPECT_EQ(last_reported, last_entries.back());
}

TEST_F(TpmModelTest, TcgFullLogRefusesWithoutExtending) {
  // Room for exactly one record: the 32-byte fixed part and the 5 bytes of event data from
  // TcgMeasure.
  sim::Tcg12Tpm tpm({.log_capacity = 32 + 5});
  Bytes d1 = Pattern(8, 1);
  EXPECT_EQ(TcgMeasure(tpm, 2, d1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TcgMeasure(tpm, 2, Pattern(8, 2), nullptr), EFI_OUT_OF_RESOURCES);
  // Only d1 is in the PCR: the second call is refused before it extends, so log and PCR still
  // agree.
  EXPECT_EQ(tpm.Pcr(2), ExpectedPcr(TPM_ALG_SHA1, {d1}));
  EXPECT_EQ(tpm.DecodedLog().events.size(), 1u);
}

TEST_F(TpmModelTest, TcgFailStatusAndInjectedFaultsChangeNothing) {
  sim::Tcg12Tpm tpm({.fail_status = EFI_DEVICE_ERROR});
  EXPECT_EQ(TcgMeasure(tpm, 2, Pattern(8, 1), nullptr), EFI_DEVICE_ERROR);
  tpm.SetFailStatus(std::nullopt);
  // The count includes calls made before the fault was set. The call above was the first, so the
  // next one is the second and fails.
  m().Faults().FailNth("Tcg.HashLogExtendEvent", 2, EFI_NOT_READY);
  EXPECT_EQ(TcgMeasure(tpm, 2, Pattern(8, 2), nullptr), EFI_NOT_READY);
  Bytes d3 = Pattern(8, 3);
  EXPECT_EQ(TcgMeasure(tpm, 2, d3, nullptr), EFI_SUCCESS);
  // Neither failed call left a trace in the PCR, so it looks as if d3 were the first measurement.
  EXPECT_EQ(tpm.Pcr(2), ExpectedPcr(TPM_ALG_SHA1, {d3}));
  EXPECT_EQ(tpm.DecodedLog().events.size(), 1u);
}

TEST_F(TpmModelTest, TcgUnmodelledFunctionsAreUnsupported) {
  sim::Tcg12Tpm tpm;
  EFI_TCG_PROTOCOL *tcg = tpm.Protocol();
  UINT8 data[4] = {}, *result = nullptr;
  UINT64 hashed = 0;
  UINT32 number = 0;
  Bytes event = TcgEvent(2, kEventType, {});
  EXPECT_EQ(tcg->HashAll(tcg, data, sizeof(data), TPM_ALG_SHA, &hashed, &result), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg->LogEvent(tcg, (TCG_PCR_EVENT *)event.data(), &number, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg->PassThroughToTpm(tcg, sizeof(data), data, sizeof(data), data), EFI_UNSUPPORTED);
  // All outputs may be null, but This may not.
  EXPECT_EQ(tcg->StatusCheck(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TpmModelTest, TcgInstallsOnANewHandle) {
  sim::Tcg12Tpm tpm;
  EFI_HANDLE handle = tpm.Install(m());
  EXPECT_NE(handle, m().ImageHandle());
  // HashLogExtendEvent accepts only this exact pointer as This.
  EXPECT_EQ(m().FindProtocol(sim::kTcgProtocolGuid), tpm.Protocol());
}

// A caller whose event claims more bytes than its pool buffer holds is
// refused, and the simulator names the fault.
TEST_F(TpmModelTest, EventLongerThanItsPoolBufferIsAFirmwareFault) {
  sim::Tcg2Tpm tpm;
  // Comes from the simulated pool so that the machine knows how long the buffer is. The 24 bytes
  // are the 18-byte header and 6 bytes of data.
  auto *event =
      static_cast<uint8_t *>(m().SimAllocatePool("AllocatePool", EfiBootServicesData, 24));
  Bytes laid = Tcg2Event(2, kEventType, Pattern(6, 1));
  Put32(laid, 0, 40);  // Size beyond the 24-byte buffer
  std::memcpy(event, laid.data(), laid.size());
  Bytes data = Pattern(8, 1);
  EXPECT_EQ(tpm.Protocol()->HashLogExtendEvent(tpm.Protocol(), 0,
                                               (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(),
                                               data.size(), (EFI_TCG2_EVENT *)event),
            EFI_INVALID_PARAMETER);
  // The bad size is reported in two ways: as a status to the caller, and as exactly one recorded
  // firmware error that says what went wrong.
  ASSERT_EQ(m().FirmwareErrors().size(), 1u);
  EXPECT_NE(m().FirmwareErrors()[0].find("runs past its pool buffer"), std::string::npos);
  // The model does not take over the event, so the caller still has to free it after a refusal.
  m().SimFreePool("AllocatePool", event);
}

}  // namespace
