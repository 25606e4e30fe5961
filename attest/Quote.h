// A TPM 2.0 quote as tpm2-tools writes it, and what a remote verifier
// checks of it: the marshalled TPMS_ATTEST (`tpm2_quote -m`), the
// TPMT_SIGNATURE over it (`tpm2_quote -s`), and the attestation key that
// made it, as a TPM2B_PUBLIC (`tpm2_createak -u`) or a PEM public key.
// Every structure is big-endian, as the TPM marshals it. The signature is
// checked with OpenSSL; nothing here talks to a TPM.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace attest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kTpmGeneratedValue = 0xFF544347;  // "\xffTCG"
inline constexpr uint16_t kTpmStAttestQuote = 0x8018;

inline constexpr uint16_t kTpmAlgRsa = 0x0001;
inline constexpr uint16_t kTpmAlgEcc = 0x0023;
inline constexpr uint16_t kTpmAlgNull = 0x0010;
inline constexpr uint16_t kTpmAlgRsassa = 0x0014;
inline constexpr uint16_t kTpmAlgRsapss = 0x0016;
inline constexpr uint16_t kTpmAlgEcdsa = 0x0018;

// TPMA_OBJECT bits an attestation key is judged by.
inline constexpr uint32_t kFixedTpm = 1u << 1;
inline constexpr uint32_t kFixedParent = 1u << 4;
inline constexpr uint32_t kSensitiveDataOrigin = 1u << 5;
inline constexpr uint32_t kRestricted = 1u << 16;
inline constexpr uint32_t kDecrypt = 1u << 17;
inline constexpr uint32_t kSign = 1u << 18;

// Bytes that are not the structure they should be; what() names the
// structure, the offset and what is wrong.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bank's PCRs in a TPMS_PCR_SELECTION.
struct PcrSelection {
  uint16_t hash = 0;
  std::bitset<256> pcrs;  // sizeofSelect is a byte: at most 255 * 8 PCRs, 24 in practice
};

// TPMS_ATTEST; the quote fields only when type is kTpmStAttestQuote.
struct Attest {
  uint32_t magic = 0;
  uint16_t type = 0;
  Bytes qualified_signer;
  Bytes extra_data;  // the verifier's nonce
  uint64_t clock = 0;
  uint32_t reset_count = 0, restart_count = 0;
  uint8_t safe = 0;
  uint64_t firmware_version = 0;
  std::vector<PcrSelection> selections;  // TPMS_QUOTE_INFO.pcrSelect, in order
  Bytes pcr_digest;                      // TPMS_QUOTE_INFO.pcrDigest
};
// Throws FormatError for a message that is cut short, has bytes after the
// structure, or is of another type than a quote (whose fields this does not read).
Attest ParseAttest(const Bytes &message);

// TPMT_SIGNATURE of an RSA or ECC key.
struct Signature {
  uint16_t scheme = 0;  // kTpmAlgRsassa, kTpmAlgRsapss or kTpmAlgEcdsa
  uint16_t hash = 0;
  Bytes rsa;   // RSASSA, RSAPSS: the signature
  Bytes r, s;  // ECDSA
};
// Throws FormatError for another scheme, a cut one, or bytes after it.
Signature ParseSignature(const Bytes &file);

// "rsassa", "rsapss", "ecdsa", or the identifier in hexadecimal.
std::string SchemeName(uint16_t scheme);

// An attestation key's public part.
struct PublicKey {
  bool from_tpm = false;  // a TPM2B_PUBLIC: its attributes and name are known
  uint16_t type = 0;      // kTpmAlgRsa or kTpmAlgEcc
  uint16_t name_alg = 0;
  uint32_t attributes = 0;
  uint16_t scheme = 0, scheme_hash = 0;  // the key's signing scheme (kTpmAlgNull: any)
  unsigned bits = 0;                     // RSA modulus or ECC curve size
  uint16_t curve = 0;                    // TPM_ECC_CURVE
  Bytes name;                            // nameAlg || H(TPMT_PUBLIC); empty for PEM
  Bytes der;                             // SubjectPublicKeyInfo
  // "RSA 2048" or "ECC NIST P-256".
  std::string Description() const;
};
// Reads a TPM2B_PUBLIC (RSA or ECC, on NIST P-256, P-384 or P-521) or a
// PEM "PUBLIC KEY"; throws FormatError for anything else.
PublicKey ReadPublicKey(const Bytes &file);
// The key as PEM ("-----BEGIN PUBLIC KEY-----").
std::string PublicKeyPem(const PublicKey &key);
// SHA-256 of the SubjectPublicKeyInfo, in hexadecimal: names a PEM key.
std::string KeyFingerprint(const PublicKey &key);
// What keeps a TPM2B_PUBLIC from being an attestation key ("" when
// nothing): it must be a restricted signing key that never leaves its TPM
// (restricted, sign, not decrypt, fixedTPM, fixedParent,
// sensitiveDataOrigin): only then is a message it signs one the TPM made.
std::string AttestationKeyProblem(const PublicKey &key);

// Whether `signature` is `key`'s over `message` with the signature's hash:
// "" when it verifies, else why not (another scheme than the key's, a
// hash this does not compute, or a signature that does not verify).
std::string VerifySignature(const PublicKey &key, const Signature &signature, const Bytes &message);

// The digest a TPM quotes for `selections`: the hash with `alg` of the
// selected PCRs' values, bank after bank in the selection's order, each
// bank's PCRs from the lowest. `value(bank, pcr)` gives a value, or null
// when there is none; then the digest is empty. Throws
// std::invalid_argument for an algorithm this cannot compute.
Bytes PcrDigest(uint16_t alg, const std::vector<PcrSelection> &selections,
                const std::function<const Bytes *(uint16_t bank, unsigned pcr)> &value);

// Hexadecimal text to bytes ("0x" optional, either case); throws
// FormatError for anything else, or for an odd number of digits.
Bytes ParseHex(const std::string &text);

}  // namespace attest
