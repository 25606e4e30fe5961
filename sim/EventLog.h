// TCG PC Client event logs: the crypto-agile log (a SHA-1-format header
// event, then TCG_PCR_EVENT2 records with one digest per bank) and the
// SHA-1 log of TCG 1.2 (TCG_PCR_EVENT records). Encoders for the simulated
// TPMs, decoders that accept any well-formed log (they read foreign records:
// every length is checked against the input), and replay of the PCRs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

inline constexpr unsigned kPcrCount = 24;
inline constexpr uint32_t kEvNoAction = 3;
inline constexpr size_t kSha1DigestSize = 20;

// A hash algorithm the simulator can compute, by its TPM 2.0 identifier.
struct HashAlgorithm {
  uint16_t id;         // TPM_ALG_SHA256, ...
  uint32_t boot_hash;  // EFI_TCG2_BOOT_HASH_ALG_* bit
  uint16_t digest_size;
  const char *name;  // "sha256", as tpm2-tools names the bank
};
// The algorithm with this identifier or name, or null when not supported.
const HashAlgorithm *FindAlgorithm(uint16_t id);
const HashAlgorithm *FindAlgorithm(std::string_view name);
// The bank's name ("sha256") for a supported algorithm, else its identifier
// in hexadecimal ("0x12").
std::string BankName(uint16_t id);
// Every supported algorithm, in identifier order.
const std::vector<HashAlgorithm> &Algorithms();

// Digest of size bytes with algorithm id (throws std::invalid_argument for
// an unsupported one).
Bytes Hash(uint16_t id, const void *data, size_t size);
// The PCR value after extending `pcr` with `digest`: H(pcr || digest).
Bytes Extend(uint16_t id, const Bytes &pcr, const Bytes &digest);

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
  uint8_t uintn_size = 2;  // 2: UINTN is 64 bits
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

struct CryptoAgileLog {
  SpecIdEvent spec_id;
  std::vector<Event2> events;  // the records after the header event
  // Empty when the whole input was read; otherwise why decoding stopped
  // (events then holds the complete records before that point).
  std::string error;
  bool ok() const { return error.empty(); }
};

struct Sha1Log {
  std::vector<Sha1Event> events;
  std::string error;
  bool ok() const { return error.empty(); }
};

// --- encoding ---
// The header record (a TCG_PCR_EVENT: PCR 0, EV_NO_ACTION, zero digest).
Bytes EncodeSpecIdEvent(const SpecIdEvent &spec_id);
// A TCG_PCR_EVENT2 record, digests in the order given.
Bytes EncodeEvent2(const Event2 &event);
// A TCG_PCR_EVENT record (the digest must have 20 bytes).
Bytes EncodeSha1Event(const Sha1Event &event);
// The header event a TPM with these banks (algorithm identifiers) writes.
SpecIdEvent SpecIdFor(const std::vector<uint16_t> &banks);

// --- decoding ---
CryptoAgileLog DecodeCryptoAgileLog(const uint8_t *data, size_t size);
inline CryptoAgileLog DecodeCryptoAgileLog(const Bytes &log) {
  return DecodeCryptoAgileLog(log.data(), log.size());
}
Sha1Log DecodeSha1Log(const uint8_t *data, size_t size);
inline Sha1Log DecodeSha1Log(const Bytes &log) { return DecodeSha1Log(log.data(), log.size()); }

// --- replay ---
using PcrBank = std::array<Bytes, kPcrCount>;
// The PCRs the events of a log lead to, per bank of the header event whose
// algorithm the simulator can compute, from zero (PCR 0 from the locality
// of a StartupLocality event). EV_NO_ACTION records and records for a PCR
// above 23 extend nothing; a record without a digest for a bank leaves that
// bank alone.
std::map<uint16_t, PcrBank> Replay(const CryptoAgileLog &log);
// The SHA-1 PCRs the records of a SHA-1 log lead to, from zero.
PcrBank ReplaySha1(const Sha1Log &log);

// Lowercase hexadecimal text of bytes.
std::string HexBytes(const Bytes &bytes);

}  // namespace sim
