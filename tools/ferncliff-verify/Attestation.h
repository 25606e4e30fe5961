// What a remote verifier's verdict rests on: quotes signed by a key that
// lives in the TPM, over a nonce the verifier chose, whose PCR digest is
// the hash of the values the log replays to; and the endorsement key
// certificate that names the TPM. Read here; checked by CheckQuotes
// (Verify.h).
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attest/Certificate.h"
#include "attest/Quote.h"
#include "eventlog/EventLog.h"

namespace ferncliff::verify {

// The most bytes a quote's message, signature or key file may have: a
// TPMS_ATTEST, TPMT_SIGNATURE or TPM2B_PUBLIC is under 2 KiB, a PEM key or
// an EK certificate chain a few.
inline constexpr size_t kMaxQuoteFileSize = 64 * 1024;

// One quote as given: its files, read and parsed.
struct QuoteInput {
  std::string message_file, signature_file, ak_file;
  attest::Bytes message;
  attest::Attest attest;
  attest::Signature signature;
  attest::PublicKey ak;
  attest::Bytes nonce;
};

// Reads a quote's files: the TPMS_ATTEST, the TPMT_SIGNATURE and the
// attestation key (TPM2B_PUBLIC or PEM), and the nonce in hexadecimal.
// Throws std::runtime_error naming the file for one that cannot be read,
// is longer than kMaxQuoteFileSize or is not the structure; a message of
// another type than a quote is read (its checks say so).
QuoteInput LoadQuote(const std::string &message_file, const std::string &signature_file,
                     const std::string &ak_file, const std::string &nonce);

// How one quote fared.
struct QuoteOutcome {
  std::string message_file;
  std::string ak;          // "AK 000b1928...": the key's name, or its fingerprint for a PEM key
  std::string ak_key;      // "RSA 2048"
  std::string scheme;      // "rsassa with sha256"
  bool key = false;        // the key is an attestation key (or, as PEM, cannot be told)
  bool signature = false;  // the signature verifies with the key
  bool form = false;       // magic TPM_GENERATED_VALUE, type ATTEST_QUOTE
  bool nonce = false;      // extraData is the nonce
  bool digest = false;     // the PCR digest is the hash of the log's replayed values
  std::vector<attest::PcrSelection> selections;
  uint16_t hash = 0;         // the signature's, with which the TPM hashed the PCRs
  attest::Bytes pcr_digest;  // as quoted
  // Whether a TPM made it for this verifier: the PCR values it holds are
  // the TPM's (whether or not they are the log's).
  bool Genuine() const { return key && signature && form && nonce; }
  bool Sound() const { return Genuine() && digest; }
};

struct Attestation {
  std::vector<QuoteOutcome> quotes;
  // Per bank: the PCRs whose replayed value the TPM attests, by a sound
  // quote or by attested PCR values that agree with the replay.
  std::map<uint16_t, std::bitset<eventlog::kPcrCount>> attested;
  // The PCR values given with --pcrs: "attested" (they hash to every
  // genuine quote's digest), "not used" (they do not, or no quote is
  // genuine) or "" (none given).
  std::string pcr_values;
  std::string ek_file;  // "" without --ek-certificate
  std::optional<attest::CertificateCheck> ek;

  // "sha256 and sha384 PCRs 0-7 quoted by AK 000b..., nonce checked", or
  // what keeps it from being so.
  std::string Head() const;
  bool Attests(unsigned pcr) const;
};

}  // namespace ferncliff::verify
