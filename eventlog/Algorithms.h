// Hash algorithms of TPM PCR banks, by their TPM 2.0 identifiers, and the
// hashing an event log is checked and replayed with (OpenSSL's SHA functions,
// SM3 of our own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eventlog {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kAlgSha1 = 0x0004;
inline constexpr uint16_t kAlgSha256 = 0x000B;
inline constexpr uint16_t kAlgSha384 = 0x000C;
inline constexpr uint16_t kAlgSha512 = 0x000D;
inline constexpr uint16_t kAlgSm3 = 0x0012;
inline constexpr size_t kMaxDigestSize = 64;

// A hash algorithm this library can compute.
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

// One algorithm's hashing context, kept across calls so that checking and
// replaying a long log allocates nothing per event.
class Digester {
 public:
  explicit Digester(uint16_t id);  // throws std::invalid_argument for an unsupported one
  ~Digester();
  Digester(Digester &&other) noexcept;
  Digester &operator=(Digester &&other) noexcept;

  size_t size() const { return size_; }
  // Writes size() bytes of the digest of data to out.
  void Digest(const uint8_t *data, size_t size, uint8_t *out);
  // pcr (size() bytes) becomes H(pcr || digest).
  void Extend(uint8_t *pcr, const uint8_t *digest, size_t digest_size);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  size_t size_ = 0;
};

// Lowercase hexadecimal text of bytes.
std::string HexBytes(const uint8_t *data, size_t size);
// The same, appended to out.
void AppendHex(std::string &out, const uint8_t *data, size_t size);
// The same, written to out (2 * size characters); returns the end.
char *WriteHex(char *out, const uint8_t *data, size_t size);
inline std::string HexBytes(const Bytes &bytes) { return HexBytes(bytes.data(), bytes.size()); }

}  // namespace eventlog
