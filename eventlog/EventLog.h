// TCG PC Client event logs: the crypto-agile log (a SHA-1-format header
// event, then TCG_PCR_EVENT2 records with one digest per bank) and the
// SHA-1 log of TCG 1.2 (TCG_PCR_EVENT records). Encoders for the simulated
// TPMs; decoders that read any log and check its form (they read foreign
// records: every length is checked against the input); replay of the PCRs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eventlog/Algorithms.h"

namespace eventlog {

inline constexpr unsigned kPcrCount = 24;
inline constexpr uint32_t kEvNoAction = 3;
inline constexpr uint32_t kEvEfiHcrtmEvent = 0x80000010;
// The PCR index of records that extend nothing (an operating system logs
// its own events for no PCR).
inline constexpr uint32_t kNoPcr = 0xFFFFFFFF;
inline constexpr size_t kSha1DigestSize = 20;

struct DigestValue {
  uint16_t alg = 0;
  Bytes digest;
};

// One TCG_PCR_EVENT2 record.
struct Event2 {
  uint32_t pcr = 0;
  uint32_t type = 0;
  std::vector<DigestValue> digests;
  Bytes data;
  size_t offset = 0;  // where the record starts in the log (decoded records)
};

struct AlgorithmSize {
  uint16_t id = 0;
  uint16_t digest_size = 0;
};

// TCG_EfiSpecIDEventStruct, the event data of the log's first record.
struct SpecIdEvent {
  uint32_t platform_class = 0;
  uint8_t spec_version_minor = 0;
  uint8_t spec_version_major = 2;
  uint8_t spec_errata = 2;
  uint8_t uintn_size = 2;  // 1: UINTN is 32 bits, 2: 64 bits
  std::vector<AlgorithmSize> algorithms;
  Bytes vendor_info;
};

// One TCG_PCR_EVENT record (the SHA-1 log, and a crypto-agile log's first
// record).
struct Sha1Event {
  uint32_t pcr = 0;
  uint32_t type = 0;
  Bytes digest = Bytes(kSha1DigestSize);
  Bytes data;
  size_t offset = 0;
};

// What is wrong with a log's form, and where: decoding stops there.
struct LogFault {
  size_t offset = 0;  // the byte of the log where the fault is
  size_t event = 0;   // the event it is in, numbered from 0 for the log's first record
  std::string what;
  // "event 3 at byte 300: <what>"
  std::string Text() const;
};

struct CryptoAgileLog {
  SpecIdEvent spec_id;
  size_t header_size = 0;      // bytes of the header record, when it was read
  std::vector<Event2> events;  // the records after the header event (events[i] is event i + 1)
  // The first fault; events then holds the complete, sound records before it.
  std::optional<LogFault> fault;
  // Zero bytes after the last record: some firmware hands over its whole
  // log area, cleared, rather than the part it wrote.
  size_t padding = 0;
  bool ok() const { return !fault; }
  std::string Error() const { return fault ? fault->Text() : std::string(); }
};

struct Sha1Log {
  std::vector<Sha1Event> events;  // events[i] is event i
  std::optional<LogFault> fault;
  size_t padding = 0;
  bool ok() const { return !fault; }
  std::string Error() const { return fault ? fault->Text() : std::string(); }
};

enum class LogFormat { kCryptoAgile, kSha1 };

// The format the log's first record announces: crypto-agile when its event
// data begins with the "Spec ID Event03" signature (as much of it as the
// input holds), otherwise the SHA-1 format.
LogFormat DetectFormat(const uint8_t *data, size_t size);

// --- encoding ---
// The header record (a TCG_PCR_EVENT: PCR 0, EV_NO_ACTION, zero digest).
Bytes EncodeSpecIdEvent(const SpecIdEvent &spec_id);
// A TCG_PCR_EVENT2 record, digests in the order given.
Bytes EncodeEvent2(const Event2 &event);
// A TCG_PCR_EVENT record (the digest must have 20 bytes).
Bytes EncodeSha1Event(const Sha1Event &event);
// The header event a TPM with these banks (algorithm identifiers) writes.
SpecIdEvent SpecIdFor(const std::vector<uint16_t> &banks);

// --- reading ---
// A digest of a record of a read log; it points into the log.
struct DigestRef {
  uint16_t alg = 0;
  uint16_t size = 0;
  const uint8_t *digest = nullptr;
};

// A record of a read log. Its data and digests point into the log's bytes,
// which must outlive it.
struct EventRef {
  size_t offset = 0;  // where the record starts in the log
  uint32_t pcr = 0;
  uint32_t type = 0;
  const uint8_t *data = nullptr;
  uint32_t size = 0;          // bytes of event data
  uint32_t first_digest = 0;  // its digests: LogView::digests from here
  uint32_t digest_count = 0;
};

// A log read in place: nothing of it is copied, and nothing is allocated
// per record beyond a place in two arrays.
struct LogView {
  LogFormat format = LogFormat::kCryptoAgile;
  SpecIdEvent spec_id;     // of a crypto-agile log
  size_t header_size = 0;  // bytes of its header record, when that was read
  // A crypto-agile log's records after its header event (events[i] is
  // event i + 1), or every record of a SHA-1 log (events[i] is event i).
  std::vector<EventRef> events;
  std::vector<DigestRef> digests;
  // The first fault; events then holds the complete, sound records before it.
  std::optional<LogFault> fault;
  // Zero bytes after the last record: some firmware hands over its whole
  // log area, cleared, rather than the part it wrote.
  size_t padding = 0;

  bool ok() const { return !fault; }
  std::string Error() const { return fault ? fault->Text() : std::string(); }
  // The number of events[index].
  size_t Number(size_t index) const { return index + (format == LogFormat::kCryptoAgile); }
  std::span<const DigestRef> Digests(const EventRef &event) const {
    return {digests.data() + event.first_digest, event.digest_count};
  }
};

// Reads a log of the given format and checks its form, stopping at the
// first fault.
//
// A crypto-agile log is sound when its header record is PCR 0, EV_NO_ACTION
// with a zero digest, holding exactly a Spec ID Event03 structure (UINTN of
// 32 or 64 bits, at least one algorithm, none twice, the digest size of
// every algorithm known here right); when every later record carries at
// most one digest for each algorithm of that list and none of another
// (fewer is what the field writes: such a record extends only the banks
// it names), fits in the input, and, for an EV_NO_ACTION record of a PCR,
// has zero digests (a StartupLocality record: PCR 0, 17 bytes, locality 0,
// 3 or 4, before anything extends PCR 0); and when nothing but zero bytes
// follows the last record. Records for kNoPcr may carry any digests.
//
// A SHA-1 log has no header: an empty one is sound (a TPM nothing was
// measured into). It is sound when every record fits in the input, every
// EV_NO_ACTION record of a PCR has a zero digest, and nothing but zero
// bytes follows the last record.
//
// Neither is sound when it is zero bytes from its start.
LogView ReadLog(const uint8_t *data, size_t size, LogFormat format);

// A bank's PCRs, replayed.
using PcrBank = std::array<Bytes, kPcrCount>;

// How far a reader has come, for work that follows a log's records as
// they are read (the replay of a long log, on threads of its own). The
// reader tells when the header is read, then the records read and checked
// (a run at a time), then that it has ended; a follower uses the records
// told in place. Records are told only when the reader has made room for
// all the input could hold, so that they never move.
class ReadProgress {
 public:
  // The reader's side.
  void Header(const LogView &view);
  void Records(size_t count) { records_.store(count, std::memory_order_release); }
  void Finish() { finished_.store(true, std::memory_order_release); }

  // The follower's side. Waits for the header, or the end; gives the banks
  // the log replays (Replay's), or nothing when no records will be told.
  std::optional<std::vector<uint16_t>> Banks() const;
  const EventRef *events() const { return events_; }
  const DigestRef *digests() const { return digests_; }
  // The records read so far, and whether the reader has ended (read first:
  // a count read after it is the last).
  size_t records() const { return records_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::vector<uint16_t> banks_;
  const EventRef *events_ = nullptr;
  const DigestRef *digests_ = nullptr;
  std::atomic<bool> header_{false};
  std::atomic<size_t> records_{0};
  std::atomic<bool> finished_{false};
};

// ReadLog, telling `progress` as it goes (and that it has ended, whatever
// happens).
LogView ReadLog(const uint8_t *data, size_t size, LogFormat format, ReadProgress &progress);

// The PCRs of one bank, replayed as the records are read; nothing when the
// reader tells no records (a follower then replays the view the reader
// returns).
std::optional<PcrBank> ReplayFollowing(const ReadProgress &progress, uint16_t alg);

// The same, with the records copied out of the input.
CryptoAgileLog DecodeCryptoAgileLog(const uint8_t *data, size_t size);
inline CryptoAgileLog DecodeCryptoAgileLog(const Bytes &log) {
  return DecodeCryptoAgileLog(log.data(), log.size());
}
Sha1Log DecodeSha1Log(const uint8_t *data, size_t size);
inline Sha1Log DecodeSha1Log(const Bytes &log) { return DecodeSha1Log(log.data(), log.size()); }

// --- replay ---
// The header's algorithms this library can compute (and whose digest size
// it gives right): the banks a crypto-agile log replays.
std::vector<uint16_t> ComputableBanks(const SpecIdEvent &spec_id);
// The banks a log replays: those, or SHA-1 for a SHA-1 log.
std::vector<uint16_t> ReplayedBanks(LogFormat format, const SpecIdEvent &spec_id);
// Whether a record is the StartupLocality record: PCR 0's reset value is
// then the locality it gives.
bool IsStartupLocality(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size);
// The PCRs the records of a log lead to, per bank this library can
// compute (of a crypto-agile log's header event; SHA-1 for a SHA-1 log),
// from zero (PCR 0 from the locality of a StartupLocality event, or from
// locality 4 when an EV_EFI_HCRTM_EVENT is the first to extend it).
// EV_NO_ACTION records and records for a PCR above 23 extend nothing; a
// record without a digest of a bank leaves that bank as it is.
std::map<uint16_t, PcrBank> Replay(const LogView &log);
// One of those banks (throws std::invalid_argument for an algorithm this
// library cannot compute).
PcrBank ReplayBank(const LogView &log, uint16_t alg);
// The same over a log's records and digests (LogView::events and
// LogView::digests), which may outlive the view they came from.
PcrBank ReplayBank(std::span<const EventRef> events, std::span<const DigestRef> digests,
                   uint16_t alg);
std::map<uint16_t, PcrBank> Replay(const CryptoAgileLog &log);
PcrBank ReplaySha1(const Sha1Log &log);

}  // namespace eventlog
