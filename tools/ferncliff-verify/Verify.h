// What ferncliff-verify checks: a TPM event log read whole, its form
// checked, the driver's records decoded and their digests checked, the
// PCRs replayed, then the comparisons with PCR values and with the driver
// events a machine implies. Nothing here needs the simulated machine: the
// reference events come in as records (Reference.h makes them by booting
// the machine in the simulator).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "eventlog/PcrValues.h"
#include "eventlog/PmemRecord.h"

namespace ferncliff::verify {

inline constexpr int kExitAgree = 0;
inline constexpr int kExitFindings = 1;
inline constexpr int kExitMalformed = 2;  // also bad arguments

enum class Format { kAuto, kCryptoAgile, kSha1 };

enum class FindingKind {
  kRecord,     // a driver record that is not as the driver writes it
  kDigest,     // a logged measurement that does not hash to its event's digest
  kPcr,        // a replayed PCR that differs from the PCR values given
  kReference,  // a driver event that differs from the machine's, is missing or is unexpected
};
const char *FindingKindName(FindingKind kind);  // "record", "digest", "pcr", "reference"

struct Finding {
  FindingKind kind;
  std::optional<size_t> event;  // the number of the event it is about
  std::string what;
  std::string Text() const;  // "event 3: what", or what
};

// The bytes of a log, read once: a regular file is mapped, anything else
// (standard input, the securityfs file) read whole.
class Input {
 public:
  Input() = default;
  explicit Input(eventlog::Bytes bytes) : bytes_(std::move(bytes)) {}
  // Throws std::runtime_error naming the file; "-" is standard input.
  static Input Read(const std::string &path);
  ~Input();
  Input(Input &&other) noexcept;
  Input &operator=(Input &&other) noexcept;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  const uint8_t *data() const { return map_ ? map_ : bytes_.data(); }
  size_t size() const { return map_ ? map_size_ : bytes_.size(); }
  std::string Text() const { return std::string((const char *)data(), size()); }

 private:
  eventlog::Bytes bytes_;
  const uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
};

// One of the driver's events in the log.
struct DriverEvent {
  size_t index = 0;  // into Verification::log.events
  eventlog::PmemRecord record;
  std::vector<std::string> problems;
  std::vector<uint16_t> mismatched;  // banks whose digest is not the hash of the measurement
  std::vector<uint16_t> unchecked;   // banks whose digest could not be checked
};

struct Verification {
  std::string source;  // the file name, or "standard input"
  bool format_forced = false;
  Input input;
  // The log read in place; a crypto-agile log's header event is event 0.
  eventlog::LogView log;
  std::vector<DriverEvent> driver_events;
  std::map<uint16_t, eventlog::PcrBank> pcrs;  // replayed, per bank this tool can compute
  std::bitset<eventlog::kPcrCount> extended;   // PCRs the log sets
  std::vector<Finding> findings;
  std::vector<std::string> notes;
  size_t pcrs_compared = 0;
  std::optional<size_t> reference_events;  // the driver events a machine implies, when compared

  bool malformed() const { return !log.ok(); }
  // 2 for a malformed log, 1 for any finding, else 0.
  int ExitStatus() const;
};

// The threads a log of this many events is worked on with: all the cores
// for a long log, one below 1024 events (a thread then costs more to start
// than it saves).
size_t SideBySideThreads(size_t events);

// Reads and checks a whole log: its form, the driver's records, their
// digests (in every bank this tool can compute), and the replay of every
// PCR. The hashing of the banks runs side by side on the machine's cores.
Verification VerifyLog(Input input, Format format, std::string source);

// Compares the replayed PCRs with PCR values, PCR by PCR: a value that
// differs, or a bank the log does not have, is a finding. PCRs the log
// never sets are not compared (the operating system extends some of them
// after the firmware's log ends); a note lists them.
void ComparePcrs(Verification &verification, const eventlog::PcrValues &values);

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

// Compares the driver's events in the log with those the machine implies
// for the log's format (a crypto-agile log: the events logged through
// TCG2; a SHA-1 log: through TCG 1.2): each differing field, digest, PCR,
// order, a missing DIMM and an unexpected one is a finding. The log's
// other events are not judged.
void CompareWithReference(Verification &verification, const Reference &reference);

}  // namespace ferncliff::verify
