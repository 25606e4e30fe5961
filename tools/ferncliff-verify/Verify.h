// What ferncliff-verify checks: a TPM event log read whole, its form
// checked, the driver's records decoded and their digests checked, every
// other event's data checked against its digests where its type defines
// them so, the PCRs replayed and the boot summed up, then the comparisons
// with PCR values and with the driver events a machine implies. Nothing here needs the simulated
// machine: the reference events come in as records (Reference.h makes them by booting the machine
// in the simulator).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "eventlog/BootSummary.h"
#include "eventlog/DataDigest.h"
#include "eventlog/EventLog.h"
#include "eventlog/PcrValues.h"
#include "eventlog/PmemRecord.h"
#include "tools/ferncliff-verify/Attestation.h"

namespace ferncliff::verify {

inline constexpr int kExitAgree = 0;
inline constexpr int kExitFindings = 1;
inline constexpr int kExitMalformed = 2;  // also bad arguments

enum class Format { kAuto, kCryptoAgile, kSha1 };

enum class FindingKind {
  kRecord,          // a driver record that is not as the driver writes it
  kDigest,          // a logged measurement that does not hash to its event's digest
  kPcr,             // a replayed PCR that differs from the PCR values given
  kReference,       // a driver event that differs from the machine's, is missing or is unexpected
  kData,            // an event's data that does not hash to its digest in any form its type allows
  kSecureBoot,      // a SecureBoot variable event that is not the one the summary rests on
  kQuoteSignature,  // a quote whose signature does not verify with the attestation key
  kQuoteForm,       // a quote without TPM_GENERATED_VALUE or not of type ATTEST_QUOTE
  kQuoteNonce,      // a quote over another nonce than the verifier's
  kQuotePcrs,       // a quote whose PCR digest is not the hash of the log's replayed values
  kQuoteCoverage,   // no quote selects PCRs 0-7 of a bank the log replays
  kAttestationKey,  // a key that is not a restricted signing key fixed to its TPM
  kEkCertificate,   // an EK certificate that does not chain to the CA given
};
// "record", "digest", "pcr", "reference", "data", "secure-boot", "quote-signature",
// "quote-form", "quote-nonce", "quote-pcrs", "quote-coverage", "attestation-key",
// "ek-certificate"
const char *FindingKindName(FindingKind kind);

// "0-3, 5, 7" for indexes in ascending order.
std::string Ranges(const std::vector<unsigned> &indexes);

struct Finding {
  FindingKind kind;
  std::optional<size_t> event;  // the number of the event it is about
  std::string what;
  std::string Text() const;  // "event 3: what", or what
};

// The most of any input that is read: a firmware's log is a few hundred
// kilobytes, the longest this tool is measured on (a million events) a
// third of this; a device or a pipe that gives more is no log.
inline constexpr size_t kMaxInputSize = size_t{1} << 30;
inline constexpr const char *kMaxInputText = "1 GiB";

class Workers;  // Workers.h

// The bytes of a log, read once: a regular file is mapped, anything else
// (standard input, the securityfs file, a device, a pipe) read whole.
class Input {
 public:
  Input() = default;
  explicit Input(eventlog::Bytes bytes) : bytes_(std::move(bytes)) {}
  // Throws std::runtime_error naming the file, for one that cannot be read
  // or holds more than kMaxInputSize bytes; "-" is standard input.
  static Input Read(const std::string &path);
  ~Input();
  Input(Input &&other) noexcept;
  Input &operator=(Input &&other) noexcept;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  // The threads a long log is worked on with, started as soon as its size
  // is known, so that they are up once it has been read (none for a short
  // file, or an input of no known size).
  std::shared_ptr<Workers> workers;

  const uint8_t *data() const { return map_ ? map_ : bytes_.data(); }
  size_t size() const { return map_ ? map_size_ : bytes_.size(); }
  std::string Text() const { return std::string((const char *)data(), size()); }

 private:
  void Unmap();

  eventlog::Bytes bytes_;
  const uint8_t *map_ = nullptr;
  size_t map_size_ = 0;       // bytes of the input in the mapping
  size_t mapped_length_ = 0;  // bytes mapped
};

// Whether a logged digest is the hash of the measurement.
enum class DigestCheck : uint8_t { kMatch, kMismatch, kNotChecked };

// One of the driver's events in the log.
struct DriverEvent {
  size_t index = 0;  // into Verification::log.events
  eventlog::PmemRecord record;
  std::vector<std::string> problems;
  // Its digests' checks: Verification::digest_checks from here, one per
  // digest of the event, in the record's order (one array for all records:
  // a long log's are not allocated one by one).
  size_t first_check = 0;
};

// An event whose type defines its digest as the hash of its data, checked
// (eventlog/DataDigest.h).
struct DataCheckedEvent {
  size_t index = 0;  // into Verification::log.events
  eventlog::DataCheck check;
};

struct Verification {
  std::string source;  // the file name, or "standard input"
  bool format_forced = false;
  Input input;
  // The log read in place; a crypto-agile log's header event is event 0.
  eventlog::LogView log;
  std::vector<DriverEvent> driver_events;
  std::vector<DigestCheck> digest_checks;
  std::vector<DataCheckedEvent> data_checks;  // in the log's order
  eventlog::BootSummary summary;
  std::bitset<eventlog::kPcrCount> extended;  // PCRs the log sets
  // Per bank: the PCRs a record extends without a digest of that bank, so
  // that the log cannot fully replay them in it.
  std::map<uint16_t, std::bitset<eventlog::kPcrCount>> incomplete;
  std::vector<Finding> findings;
  std::vector<std::string> notes;
  // With --pcrs: per bank of the PCR values, how many were compared.
  std::optional<std::map<uint16_t, size_t>> pcrs_compared;
  // With --expect: the driver events the machine implies, and the protocol
  // they go through ("tcg2", "tcg12"; empty for a machine without a TPM).
  std::optional<size_t> reference_events;
  std::string reference_protocol;
  // With --pcrs: per bank, the PCRs compared that the log fully replays to
  // the value given.
  std::map<uint16_t, std::bitset<eventlog::kPcrCount>> pcrs_matched;
  // With --quote or --ek-certificate: what they attest.
  std::optional<Attestation> attestation;

  bool malformed() const { return !log.ok(); }
  // The replayed PCRs, per bank this tool can compute. A long log's banks
  // are replayed on threads of their own while the rest goes on (the
  // reports' events need none of it): the first call waits for them, and
  // throws what a replay threw.
  const std::map<uint16_t, eventlog::PcrBank> &Pcrs() const;
  // A driver event's digest checks, one per digest of its event.
  std::span<const DigestCheck> Checks(const DriverEvent &driver) const {
    return {digest_checks.data() + driver.first_check, log.events[driver.index].digest_count};
  }
  // 2 for a malformed log, 1 for any finding, else 0.
  int ExitStatus() const;

  // The threads a long log is worked on with (none for a short one).
  Workers *workers() const { return workers_.get(); }

  // Set by VerifyLog. Last: a replay still running reads the records
  // above, so it is waited for before they go, and before the workers.
  std::shared_ptr<Workers> workers_;
  mutable std::map<uint16_t, eventlog::PcrBank> pcrs_;
  mutable std::shared_ptr<class Replays> replays_;
};

// The threads a log of this many events is worked on with: all the cores
// for a long log, one below 1024 events (a thread then costs more to start
// than it saves).
size_t SideBySideThreads(size_t events);

// Reads and checks a whole log: its form, the driver's records, their
// digests (in every bank this tool can compute), the other events' data
// against their digests (a mismatch in every form the type allows is a
// finding; a digest of another documented form is noted), the summary of
// the boot, and the replay of every PCR. The hashing of the banks runs
// side by side on the machine's cores.
Verification VerifyLog(Input input, Format format, std::string source);

// PCR values a log cannot be judged by: none at all (what a failed
// tpm2_pcrread leaves), or none for any bank the log replays.
class UnusablePcrValues : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PCRs the firmware's log covers: those above them belong to the
// operating system (8 to 15), the debugger (16), a dynamic launch (17 to 22)
// and applications (23), which extend them after the log is handed over.
inline constexpr unsigned kFirmwarePcrs = 8;

// Compares the replayed PCRs with PCR values (read from `file`, which the
// messages name), bank by bank. PCRs 0 to 7 of every bank the values have
// are always compared: one the log extends must equal the replay, one it
// never extends must still hold its reset value (PCR 0: the locality the
// log starts from), else the log is incomplete. A PCR above 7 is compared
// when the log extends it, and listed with its value in a note otherwise.
// A bank the values have and the log does not replay is a finding.
// A bank the log replays that the values lack is noted. Throws
// UnusablePcrValues for values with no PCR at all, or none for any bank
// the log replays.
void ComparePcrs(Verification &verification, const eventlog::PcrValues &values,
                 const std::string &file);

// Checks each quote: the signature over its message with its attestation
// key (and that the key is one, when it is a TPM2B_PUBLIC), its magic and
// type, its nonce, and its PCR digest against the hash of the log's
// replayed values for its selection; each failure is a finding of its own
// kind. A sound quote attests the PCRs it selects. No quote selecting PCRs
// 0-7 of a bank the log replays is a finding too. Sets v.attestation.
void CheckQuotes(Verification &v, const std::vector<QuoteInput> &quotes);

// Reads an EK certificate and the CA file and checks the chain
// (attest/Certificate.h); throws std::runtime_error naming a file that
// cannot be read or holds no certificate.
attest::CertificateCheck ReadEkCertificate(const std::string &certificate_file,
                                           const std::string &ca_file);
// Records that check: a chain that does not verify is a finding.
void CheckEkCertificate(Verification &v, const std::string &certificate_file,
                        const std::string &ca_file, attest::CertificateCheck check);

// With quotes, PCR values are used only when they hash to every genuine
// quote's digest (the TPM signed them), and then only those a quote
// selects; `used` gets those. False (with a note) when they are not used.
bool AttestPcrValues(Verification &v, const eventlog::PcrValues &values, const std::string &file,
                     eventlog::PcrValues *used);

// What a claim about a PCR's events rests on: a sound quote (or PCR values
// it attests) that covers the PCR, PCR values given that the log replays
// to, or nothing.
enum class Backing { kQuote, kPcrValues, kNone };
Backing BackingOf(const Verification &v, unsigned pcr);
// "quote", "pcr-values", "none"
const char *BackingName(Backing backing);

// One event the driver logs when it boots on a machine.
struct ReferenceEvent {
  std::string protocol;  // "tcg2" or "tcg12"
  uint32_t pcr = 0;
  uint32_t type = 0;
  eventlog::Bytes data;                        // the record
  std::vector<eventlog::DigestValue> digests;  // as the machine's TPM logged them
};

// The driver events a machine implies.
struct Reference {
  std::string machine;
  std::string description;
  bool armed = false;
  std::string not_armed_reason;
  bool tcg2_present = false;
  std::vector<uint16_t> tcg2_banks;
  bool tcg12_present = false;
  std::vector<ReferenceEvent> events;  // in the order the driver logs them
};

// Compares the driver's events in the log with those the machine implies.
// The machine's driver logs through TCG2 into a crypto-agile log, or
// through TCG 1.2 into a SHA-1 log: a log of the other format is a finding
// (nothing more is compared), and so is a crypto-agile log that lacks a
// bank of the machine's TPM, or one in which no digest of the driver's
// events could be computed. Then each differing field, digest, PCR, order,
// a missing DIMM and an unexpected one is a finding. The log's other
// events are not judged.
void CompareWithReference(Verification &verification, const Reference &reference);

}  // namespace ferncliff::verify
