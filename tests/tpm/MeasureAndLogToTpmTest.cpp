// Tests of MeasureAndLogToTpm: which protocol measures under which
// conditions (the calls in order, nothing else), the event structures the
// protocols receive, and that every event buffer is returned.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/TpmMeasurement.h"
#include "sim/Format.h"
#include "sim/Tpm.h"
#include "tests/support/SimTest.h"

namespace {

using sim::Bytes;

// Drives MeasureAndLogToTpm on a simulated machine against two TPM models, one behind the TCG2
// protocol and one behind the older TCG protocol. The parameterized part chooses which protocols
// exist, which fail and when pool memory is refused, then compares the call trace, the returned
// status, the PCRs and the decoded logs with the case. The later tests read the raw event buffers
// the models captured, field by field. Measure notes the trace position before it runs the
// function, so the trace helpers, given from_, see just the calls of the latest measurement.
constexpr UINT32 kPcr = 2;
constexpr UINT32 kEventType = 0x800000E1;  // EV_EFI_SPDM_FIRMWARE_BLOB
// The two failure codes differ so that a test can tell whose status came back. With both protocols
// failing, the result has to be the TCG one.
constexpr EFI_STATUS kTcg2Failure = EFI_DEVICE_ERROR;
constexpr EFI_STATUS kTcgFailure = EFI_PROTOCOL_ERROR;

// Since 7 is odd, values repeat only after 256 bytes, so the 228 bytes of an event are all
// different and a shifted or cut copy cannot compare equal. Seed 0x11 gives 0x11, 0x18, 0x1F and
// so on.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(seed + i * 7);
  return bytes;
}

// Copies the bytes out because fields at offsets such as 10 and 14 are not aligned for a direct
// 32-bit read. The caller must make sure that offset + 4 lies within the buffer.
uint32_t Le32(const Bytes &bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

uint16_t Le16(const Bytes &bytes, size_t offset) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + offset, 2);
  return value;
}

// The calls from `from` on, as "name -> status" ("LocateProtocol" with the
// protocol's name): addresses in the details differ between runs.
std::vector<std::string> CallLines(sim::Machine &machine, size_t from) {
  std::vector<std::string> lines;
  for (const sim::Event *call : machine.Trace().Calls("", from)) {
    std::string line = call->name;
    if (call->name == "LocateProtocol") line += " " + call->detail;
    lines.push_back(line + " -> " + sim::StatusName(call->status));
  }
  return lines;
}

// Refused calls are in the trace as well, so they are filtered out by status. This lets
// allocations be balanced against frees even when AllocatePool was made to fail.
size_t SuccessfulCalls(sim::Machine &machine, const char *name, size_t from) {
  size_t count = 0;
  for (const sim::Event *call : machine.Trace().Calls(name, from)) {
    if (call->status == EFI_SUCCESS) count++;
  }
  return count;
}

class MeasureAndLogToTpmTest : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::BindKit(m());
  }

  // Takes the buffers by reference because the tests compare the addresses the protocol received
  // with those of the caller's own vectors. A halt of the simulated machine is reported as a test
  // failure here, so callers need to look at the status only.
  EFI_STATUS Measure(UINT32 pcr, UINT32 type, Bytes &event_data, Bytes &hash_data) {
    from_ = m().Trace().Size();
    sim::RunResult result = m().Run([&]() -> EFI_STATUS {
      return MeasureAndLogToTpm(pcr, type, event_data.data(), (UINT32)event_data.size(),
                                hash_data.data(), hash_data.size());
    });
    EXPECT_FALSE(result.halted) << result.halt_reason;
    return result.status;
  }

  // Both models exist in every test, but the machine can locate one only after Install. A model
  // left uninstalled can still be asked for its log and PCRs, which then have to be empty and
  // zero.
  sim::Tcg2Tpm tcg2_;
  sim::Tcg12Tpm tcg12_;
  size_t from_ = 0;
};

// ---------------------------------------------------------------------------
// Protocol choice and fallback.

enum class Tcg2State { kAbsent, kWorking, kFailing, kFailingByInjection };
enum class TcgState { kAbsent, kWorking, kFailing };
// The first allocation of a run with TCG2 present is the TCG2 event buffer, so refusing just that
// one leaves the TCG attempt with memory.
enum class Pool { kAvailable, kFirstAllocationRefused, kEveryAllocationRefused };
enum class LoggedBy { kNobody, kTcg2, kTcg };

struct FallbackCase {
  const char *name;
  Tcg2State tcg2;
  TcgState tcg;
  Pool pool;
  EFI_STATUS expected;
  LoggedBy logged_by;
  // The complete list in order: an extra, missing or swapped call fails the comparison.
  std::vector<std::string> calls;
};

// Lets GoogleTest print the case name in messages instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const FallbackCase &c) { return os << c.name; }

// FreePool is expected whatever the status, because the event buffer has to be returned when the
// protocol fails as well.
std::vector<std::string> Tcg2Attempt(EFI_STATUS status) {
  return {"LocateProtocol gEfiTcg2ProtocolGuid -> Success", "AllocatePool -> Success",
          "Tcg2.HashLogExtendEvent -> " + sim::StatusName(status), "FreePool -> Success"};
}

std::vector<std::string> TcgAttempt(EFI_STATUS status) {
  return {"LocateProtocol gEfiTcgProtocolGuid -> Success", "AllocatePool -> Success",
          "Tcg.HashLogExtendEvent -> " + sim::StatusName(status), "FreePool -> Success"};
}

// The first list is taken by value, so it can be extended and returned without changing the
// caller's.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These strings must stay above kFallbackCases: the table copies them while it is initialized, and
// that runs in order of definition within a source file.
const std::string kTcg2Absent = "LocateProtocol gEfiTcg2ProtocolGuid -> Not Found";
const std::string kTcgAbsent = "LocateProtocol gEfiTcgProtocolGuid -> Not Found";

// A refused allocation ends its attempt after two lines, with no protocol call and no FreePool.
// Tcg2AllocationFailureFallsBackToTcg therefore expects 2 + 4 = 6 lines, and
// BothFailingReturnsTheTcgStatus 4 + 4 = 8.
const FallbackCase kFallbackCases[] = {
    {"Tcg2SuccessNeverLooksUpTcg", Tcg2State::kWorking, TcgState::kWorking, Pool::kAvailable,
     EFI_SUCCESS, LoggedBy::kTcg2, Tcg2Attempt(EFI_SUCCESS)},
    {"Tcg2FailureOffersTheEventToTcg", Tcg2State::kFailing, TcgState::kWorking, Pool::kAvailable,
     EFI_SUCCESS, LoggedBy::kTcg, Join(Tcg2Attempt(kTcg2Failure), TcgAttempt(EFI_SUCCESS))},
    {"Tcg2InjectedFaultOffersTheEventToTcg", Tcg2State::kFailingByInjection, TcgState::kWorking,
     Pool::kAvailable, EFI_SUCCESS, LoggedBy::kTcg,
     Join(Tcg2Attempt(kTcg2Failure), TcgAttempt(EFI_SUCCESS))},
    {"Tcg2FailureWithoutTcgGivesNotFound", Tcg2State::kFailing, TcgState::kAbsent, Pool::kAvailable,
     EFI_NOT_FOUND, LoggedBy::kNobody, Join(Tcg2Attempt(kTcg2Failure), {kTcgAbsent})},
    {"Tcg2AbsentUsesTcg", Tcg2State::kAbsent, TcgState::kWorking, Pool::kAvailable, EFI_SUCCESS,
     LoggedBy::kTcg, Join({kTcg2Absent}, TcgAttempt(EFI_SUCCESS))},
    {"Tcg2AllocationFailureFallsBackToTcg", Tcg2State::kWorking, TcgState::kWorking,
     Pool::kFirstAllocationRefused, EFI_SUCCESS, LoggedBy::kTcg,
     Join({"LocateProtocol gEfiTcg2ProtocolGuid -> Success", "AllocatePool -> Out of Resources"},
          TcgAttempt(EFI_SUCCESS))},
    {"NeitherProtocolGivesNotFound",
     Tcg2State::kAbsent,
     TcgState::kAbsent,
     Pool::kAvailable,
     EFI_NOT_FOUND,
     LoggedBy::kNobody,
     {kTcg2Absent, kTcgAbsent}},
    {"TcgFailureIsReturned", Tcg2State::kAbsent, TcgState::kFailing, Pool::kAvailable, kTcgFailure,
     LoggedBy::kNobody, Join({kTcg2Absent}, TcgAttempt(kTcgFailure))},
    {"BothFailingReturnsTheTcgStatus", Tcg2State::kFailing, TcgState::kFailing, Pool::kAvailable,
     kTcgFailure, LoggedBy::kNobody, Join(Tcg2Attempt(kTcg2Failure), TcgAttempt(kTcgFailure))},
    {"NoPoolGivesOutOfResources",
     Tcg2State::kWorking,
     TcgState::kWorking,
     Pool::kEveryAllocationRefused,
     EFI_OUT_OF_RESOURCES,
     LoggedBy::kNobody,
     {"LocateProtocol gEfiTcg2ProtocolGuid -> Success", "AllocatePool -> Out of Resources",
      "LocateProtocol gEfiTcgProtocolGuid -> Success", "AllocatePool -> Out of Resources"}},
};

// The fixture already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class Fallback : public MeasureAndLogToTpmTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, CallsAndOutcome) {
  const FallbackCase &c = GetParam();
  if (c.tcg2 != Tcg2State::kAbsent) tcg2_.Install(m());
  if (c.tcg2 == Tcg2State::kFailing) tcg2_.SetFailStatus(kTcg2Failure);
  if (c.tcg2 == Tcg2State::kFailingByInjection) {
    // Reaches the same failure through the machine's fault list instead of the model's own
    // setting, and has to give the same trace as kFailing.
    m().Faults().FailNth("Tcg2.HashLogExtendEvent", 1, kTcg2Failure);
  }
  if (c.tcg != TcgState::kAbsent) tcg12_.Install(m());
  if (c.tcg == TcgState::kFailing) tcg12_.SetFailStatus(kTcgFailure);
  if (c.pool == Pool::kFirstAllocationRefused) {
    m().Faults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  } else if (c.pool == Pool::kEveryAllocationRefused) {
    m().Faults().FailAlways("AllocatePool", EFI_OUT_OF_RESOURCES);
  }
  // Different seeds and lengths make a mix-up of the event data and the data to hash visible.
  Bytes event_data = Pattern(228, 0x11);
  Bytes hash_data = Pattern(96, 0x5A);

  EXPECT_EQ(sim::StatusName(Measure(kPcr, kEventType, event_data, hash_data)),
            sim::StatusName(c.expected));

  EXPECT_EQ(CallLines(m(), from_), c.calls);
  EXPECT_TRUE(m().LivePool().empty());
  // With every allocation refused this compares 0 with 0; with two failed protocols it compares 2
  // with 2.
  EXPECT_EQ(SuccessfulCalls(m(), "AllocatePool", from_), SuccessfulCalls(m(), "FreePool", from_));
  EXPECT_TRUE(m().FirmwareErrors().empty());
  EXPECT_TRUE(test::Assertions(m()).empty()) << test::DebugText(m());

  // The event that reached a protocol is the caller's, whichever protocol
  // it reached.
  auto expect_offered = [&](const Bytes &event, size_t header, const Bytes &hashed) {
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_EQ(event.size(), header + event_data.size());
    // The header length tells the layouts apart. With 18 bytes (TCG2) the PCR follows Size,
    // HeaderSize and HeaderVersion, 4 + 4 + 2 = 10; with 32 bytes (TCG) it comes first.
    EXPECT_EQ(Le32(event, header == 18 ? 10 : 0), kPcr);
    EXPECT_EQ(Le32(event, header == 18 ? 14 : 4), kEventType);
    EXPECT_EQ(Bytes(event.begin() + header, event.end()), event_data);
    EXPECT_EQ(hashed, hash_data);
  };
  for (const auto &call : tcg2_.Calls()) {
    if (c.tcg2 == Tcg2State::kWorking) expect_offered(call.event, 18, call.hashed);
  }
  for (const auto &call : tcg12_.Calls()) {
    if (c.tcg == TcgState::kWorking) expect_offered(call.event, 32, call.hashed);
  }

  eventlog::CryptoAgileLog tcg2_log = tcg2_.DecodedLog();
  eventlog::Sha1Log tcg_log = tcg12_.DecodedLog();
  ASSERT_TRUE(tcg2_log.ok()) << tcg2_log.Error();
  ASSERT_TRUE(tcg_log.ok()) << tcg_log.Error();
  // These must be ASSERTs, since events[0] is read below.
  ASSERT_EQ(tcg2_log.events.size(), c.logged_by == LoggedBy::kTcg2 ? 1u : 0u);
  ASSERT_EQ(tcg_log.events.size(), c.logged_by == LoggedBy::kTcg ? 1u : 0u);
  // PCRs start at zero, so a non-zero value means an extend took place. Comparing the two truth
  // values also catches a PCR that changed although the other protocol, or none, was to log the
  // event.
  EXPECT_EQ(tcg2_.Pcr(TPM_ALG_SHA256, kPcr) != Bytes(32, 0), c.logged_by == LoggedBy::kTcg2);
  EXPECT_EQ(tcg12_.Pcr(kPcr) != Bytes(20, 0), c.logged_by == LoggedBy::kTcg);
  if (c.logged_by == LoggedBy::kTcg2) {
    EXPECT_EQ(tcg2_log.events[0].data, event_data);
  }
  if (c.logged_by == LoggedBy::kTcg) {
    EXPECT_EQ(tcg_log.events[0].data, event_data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fallback, testing::ValuesIn(kFallbackCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The event structures as the protocols receive them.

std::string AllocatedSizes(sim::Machine &machine, size_t from) {
  std::string sizes;
  for (const sim::Event *call : machine.Trace().Calls("AllocatePool", from)) {
    // Cuts "size=247" out of the detail text, up to the next space or the end. A detail without
    // "size=" makes substr throw std::out_of_range.
    size_t at = call->detail.find("size=");
    sizes += call->detail.substr(at, call->detail.find(' ', at) - at) + ";";
  }
  return sizes;
}

// Size counts itself, the 14-byte header and the data: 4 + 14 + 228 = 246. The buffer has one byte
// more, which matches a packed EFI_TCG2_EVENT of 19 bytes, its one-byte Event array included, plus
// 228.
TEST_F(MeasureAndLogToTpmTest, Tcg2EventOf228BytesHasSize246InA247ByteBuffer) {
  tcg2_.Install(m());
  Bytes event_data = Pattern(228, 0x20);
  Bytes hash_data = Pattern(96, 0x40);

  ASSERT_EQ(Measure(7, 0x0000000D, event_data, hash_data), EFI_SUCCESS);

  EXPECT_EQ(AllocatedSizes(m(), from_), "size=247;");
  ASSERT_EQ(tcg2_.Calls().size(), 1u);
  const sim::Tcg2Tpm::Call &call = tcg2_.Calls()[0];
  const Bytes &buffer = call.buffer;
  ASSERT_EQ(buffer.size(), 247u);
  EXPECT_EQ(Le32(buffer, 0), 246u);          // Size
  EXPECT_EQ(Le32(buffer, 4), 14u);           // Header.HeaderSize
  EXPECT_EQ(Le16(buffer, 8), 1u);            // Header.HeaderVersion
  EXPECT_EQ(Le32(buffer, 10), 7u);           // Header.PCRIndex
  EXPECT_EQ(Le32(buffer, 14), 0x0000000Du);  // Header.EventType
  EXPECT_EQ(Bytes(buffer.begin() + 18, buffer.begin() + 246), event_data);
  EXPECT_EQ(buffer[246], 0);  // the byte beyond Size
  EXPECT_EQ(call.flags, 0u);
  // The protocol has to be given the caller's own buffer, not a copy of it.
  EXPECT_EQ(call.data_to_hash, (uint64_t)(uintptr_t)hash_data.data());
  EXPECT_EQ(call.data_to_hash_len, 96u);
}

// The fixed part is 4 + 4 + 20 + 4 = 32 bytes, so 228 bytes of data need 260. Unlike the TCG2 Size
// field, EventSize counts the data alone.
TEST_F(MeasureAndLogToTpmTest, TcgEventOf228BytesHasEventSize228InA260ByteBuffer) {
  tcg12_.Install(m());
  Bytes event_data = Pattern(228, 0x20);
  Bytes hash_data = Pattern(96, 0x40);

  ASSERT_EQ(Measure(7, 0x0000000D, event_data, hash_data), EFI_SUCCESS);

  EXPECT_EQ(AllocatedSizes(m(), from_), "size=260;");
  ASSERT_EQ(tcg12_.Calls().size(), 1u);
  const sim::Tcg12Tpm::Call &call = tcg12_.Calls()[0];
  const Bytes &buffer = call.buffer;  // as it was on entry
  ASSERT_EQ(buffer.size(), 260u);
  EXPECT_EQ(Le32(buffer, 0), 7u);                                           // PCRIndex
  EXPECT_EQ(Le32(buffer, 4), 0x0000000Du);                                  // EventType
  // The digest goes in as zero, because the protocol fills it in.
  EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.begin() + 28), Bytes(20, 0));  // Digest
  EXPECT_EQ(Le32(buffer, 28), 228u);                                        // EventSize
  EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()), event_data);
  EXPECT_EQ(call.algorithm, TPM_ALG_SHA);
  EXPECT_EQ(call.event_number_in, 1u);
  EXPECT_EQ(call.hash_data, (uint64_t)(uintptr_t)hash_data.data());
  EXPECT_EQ(call.hash_data_len, 96u);
}

// Nothing is kept between calls: a second measurement after the protocol
// appears finds it.
TEST_F(MeasureAndLogToTpmTest, LooksUpTheProtocolsOnEveryCall) {
  Bytes event_data = Pattern(228, 1);
  Bytes hash_data = Pattern(96, 2);
  EXPECT_EQ(Measure(kPcr, kEventType, event_data, hash_data), EFI_NOT_FOUND);
  tcg2_.Install(m());
  EXPECT_EQ(Measure(kPcr, kEventType, event_data, hash_data), EFI_SUCCESS);
  // One event, not two: the attempt that found no protocol left nothing behind to be logged later.
  EXPECT_EQ(tcg2_.DecodedLog().events.size(), 1u);
}

}  // namespace
