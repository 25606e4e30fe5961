/*
 * Computes SHA-1, SHA-2 and SM3 digests and PCR extensions, and renders bytes and algorithm ids as
 * text. One table ties each supported id to its name and digest size; the lookups scan it, and the
 * Digester constructor admits only ids found there. A Digester keeps one context for its algorithm
 * and takes it through Init, Update and Final for each message, so nothing carries over between
 * digests. The free functions Hash and Extend build a Digester per call, which suits single
 * digests rather than long runs.
 */
#include "eventlog/Algorithms.h"

// The SHA functions below are deprecated in OpenSSL 3 but kept: EVP
// re-creates its provider context on every initialisation, which costs
// more than hashing a 96-byte measurement; and a program that uses no EVP
// (ferncliff-verify links libcrypto in) carries none of its providers'
// tables, whose relocation was a fifth of a short run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace eventlog {

namespace {

// SM3 (GB/T 32905-2016, ISO/IEC 10118-3), which OpenSSL offers only
// through EVP.
class Sm3 {
 public:
  // Needed before each message: Final leaves the chaining value and the byte count as the last
  // message made them.
  void Init() {
    static constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                        0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    std::memcpy(v_, kIv, sizeof(v_));
    used_ = 0;
    length_ = 0;
  }
  // Between calls used_ stays below 64, so a full block never waits in block_. With 60 bytes held
  // and 100 more given, 4 complete the held block, 64 are compressed straight from the caller's
  // memory and 32 are kept for later.
  void Update(const uint8_t *data, size_t size) {
    if (size == 0) return;  // data may be null
    length_ += size;
    if (used_ > 0) {
      const size_t take = std::min(size, sizeof(block_) - used_);
      std::memcpy(block_ + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
      if (used_ < sizeof(block_)) return;
      Compress(block_);
      used_ = 0;
    }
    for (; size >= sizeof(block_); data += sizeof(block_), size -= sizeof(block_)) Compress(data);
    std::memcpy(block_, data, size);
    used_ = size;
  }
  void Final(uint8_t *out) {
    // Taken before the padding, since Update counts the padding bytes in length_ as well.
    const uint64_t bits = length_ * 8;
    const uint8_t one = 0x80, zero = 0;
    // After 96 bytes, 32 are held; the 0x80 makes 33, 23 zeros bring that to 56 and the length
    // fills the block, so Update compresses it and v_ is final. When the 0x80 lands past offset
    // 55, the zeros run on into another block.
    Update(&one, 1);
    while (used_ != sizeof(block_) - 8) Update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; i++) length[i] = (uint8_t)(bits >> (56 - 8 * i));
    Update(length, 8);
    for (int i = 0; i < 8; i++) {
      for (int b = 0; b < 4; b++) out[4 * i + b] = (uint8_t)(v_[i] >> (24 - 8 * b));
    }
  }

 private:
  // The round number goes up to 63, so the count is reduced first; a count of 0 is handled apart
  // because shifting a 32-bit value by 32 is undefined.
  static uint32_t Rotl(uint32_t x, unsigned n) {
    n %= 32;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
  }
  static uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
  static uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

  void Compress(const uint8_t *block) {
    // w has four words more than the 64 rounds use, because w1[j] pairs w[j] with w[j + 4], up to
    // w[67].
    uint32_t w[68], w1[64];
    for (int j = 0; j < 16; j++) {
      w[j] = (uint32_t)block[4 * j] << 24 | (uint32_t)block[4 * j + 1] << 16 |
             (uint32_t)block[4 * j + 2] << 8 | block[4 * j + 3];
    }
    for (int j = 16; j < 68; j++) {
      w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    }
    for (int j = 0; j < 64; j++) w1[j] = w[j] ^ w[j + 4];
    uint32_t a = v_[0], b = v_[1], c = v_[2], d = v_[3], e = v_[4], f = v_[5], g = v_[6], h = v_[7];
    for (unsigned j = 0; j < 64; j++) {
      const uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
      const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j), 7);
      const uint32_t ss2 = ss1 ^ Rotl(a, 12);
      const uint32_t ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
      const uint32_t gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
      const uint32_t tt1 = ff + d + ss2 + w1[j];
      const uint32_t tt2 = gg + h + ss1 + w[j];
      d = c;
      c = Rotl(b, 9);
      b = a;
      a = tt1;
      h = g;
      g = Rotl(f, 19);
      f = e;
      e = P0(tt2);
    }
    v_[0] ^= a, v_[1] ^= b, v_[2] ^= c, v_[3] ^= d, v_[4] ^= e, v_[5] ^= f, v_[6] ^= g, v_[7] ^= h;
  }

  // Set by Init(): none has an initialiser, so that the class can live in
  // the digester's union.
  uint32_t v_[8];
  uint8_t block_[64];
  size_t used_;
  uint64_t length_;
};

}  // namespace

// Built on first use and kept until the program exits, so the pointers FindAlgorithm hands out
// stay valid.
const std::vector<HashAlgorithm> &Algorithms() {
  static const std::vector<HashAlgorithm> algorithms = {
      {kAlgSha1, 0x01, 20, "sha1"},     {kAlgSha256, 0x02, 32, "sha256"},
      {kAlgSha384, 0x04, 48, "sha384"}, {kAlgSha512, 0x08, 64, "sha512"},
      {kAlgSm3, 0x10, 32, "sm3_256"},
  };
  return algorithms;
}

const HashAlgorithm *FindAlgorithm(uint16_t id) {
  for (const HashAlgorithm &algorithm : Algorithms()) {
    if (algorithm.id == id) return &algorithm;
  }
  return nullptr;
}

const HashAlgorithm *FindAlgorithm(std::string_view name) {
  for (const HashAlgorithm &algorithm : Algorithms()) {
    if (name == algorithm.name) return &algorithm;
  }
  return nullptr;
}

std::string BankName(uint16_t id) {
  const HashAlgorithm *algorithm = FindAlgorithm(id);
  if (algorithm != nullptr) return algorithm->name;
  // The longest text, 0xffff, takes 7 bytes with its terminator.
  char text[8];
  std::snprintf(text, sizeof(text), "0x%x", id);
  return text;
}

Bytes Hash(uint16_t id, const void *data, size_t size) {
  Digester digester(id);
  Bytes digest(digester.size());
  digester.Digest(static_cast<const uint8_t *>(data), size, digest.data());
  return digest;
}

Bytes Extend(uint16_t id, const Bytes &pcr, const Bytes &digest) {
  Bytes input = pcr;
  input.insert(input.end(), digest.begin(), digest.end());
  return Hash(id, input.data(), input.size());
}

struct Digester::Context {
  uint16_t id = 0;
  union {
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;  // SHA-384 too
    Sm3 sm3;
  };

  void Init() {
    bool ok = true;
    switch (id) {
      case kAlgSha1:
        ok = SHA1_Init(&sha1) == 1;
        break;
      case kAlgSha256:
        ok = SHA256_Init(&sha256) == 1;
        break;
      case kAlgSha384:
        ok = SHA384_Init(&sha512) == 1;
        break;
      case kAlgSha512:
        ok = SHA512_Init(&sha512) == 1;
        break;
      // Only SM3 gets here, since the constructor admits just the ids in the table; a new table
      // entry without cases in all three switches would be hashed as SM3.
      default:
        sm3.Init();
    }
    if (!ok) throw std::runtime_error("digest computation failed");
  }
  void Update(const uint8_t *data, size_t size) {
    bool ok = true;
    switch (id) {
      case kAlgSha1:
        ok = SHA1_Update(&sha1, data, size) == 1;
        break;
      case kAlgSha256:
        ok = SHA256_Update(&sha256, data, size) == 1;
        break;
      case kAlgSha384:
        ok = SHA384_Update(&sha512, data, size) == 1;
        break;
      case kAlgSha512:
        ok = SHA512_Update(&sha512, data, size) == 1;
        break;
      default:
        sm3.Update(data, size);
    }
    if (!ok) throw std::runtime_error("digest computation failed");
  }
  void Final(uint8_t *out) {
    bool ok = true;
    switch (id) {
      case kAlgSha1:
        ok = SHA1_Final(out, &sha1) == 1;
        break;
      case kAlgSha256:
        ok = SHA256_Final(out, &sha256) == 1;
        break;
      case kAlgSha384:
        ok = SHA384_Final(out, &sha512) == 1;
        break;
      case kAlgSha512:
        ok = SHA512_Final(out, &sha512) == 1;
        break;
      default:
        sm3.Final(out);
    }
    if (!ok) throw std::runtime_error("digest computation failed");
  }
};

Digester::Digester(uint16_t id) : context_(std::make_unique<Context>()) {
  const HashAlgorithm *algorithm = FindAlgorithm(id);
  if (algorithm == nullptr) {
    throw std::invalid_argument("hash algorithm " + BankName(id) + " not available");
  }
  context_->id = id;
  size_ = algorithm->digest_size;
}

// Defined here because Context is incomplete in the header and unique_ptr needs the whole type to
// destroy it. A moved-from Digester has no context and must not hash until it is assigned to
// again.
Digester::~Digester() = default;
Digester::Digester(Digester &&other) noexcept = default;
Digester &Digester::operator=(Digester &&other) noexcept = default;

void Digester::Digest(const uint8_t *data, size_t size, uint8_t *out) {
  context_->Init();
  context_->Update(data, size);
  context_->Final(out);
}

// pcr is both input and output: it is absorbed in full before Final overwrites it. digest_size
// need not equal size() and is not checked against it.
void Digester::Extend(uint8_t *pcr, const uint8_t *digest, size_t digest_size) {
  context_->Init();
  context_->Update(pcr, size_);
  context_->Update(digest, digest_size);
  context_->Final(pcr);
}

char *WriteHex(char *out, const uint8_t *data, size_t size) {
  // Each digit worked out rather than looked up: the compiler does many
  // bytes at a time so (reports of long logs are mostly hexadecimal).
  for (size_t i = 0; i < size; i++) {
    // For 0xAF, high is 10 and 10 + 87 gives 'a', while low is 15 and 15 + 87 gives 'f'. No
    // terminator is written.
    const uint8_t high = data[i] >> 4, low = data[i] & 0xF;
    out[2 * i] = (char)(high + (high > 9 ? 'a' - 10 : '0'));
    out[2 * i + 1] = (char)(low + (low > 9 ? 'a' - 10 : '0'));
  }
  return out + 2 * size;
}

// The string grows first and is then written in place, so data must not point into out: the resize
// may move it.
void AppendHex(std::string &out, const uint8_t *data, size_t size) {
  const size_t at = out.size();
  out.resize(at + 2 * size);
  WriteHex(out.data() + at, data, size);
}

std::string HexBytes(const uint8_t *data, size_t size) {
  std::string text;
  AppendHex(text, data, size);
  return text;
}

}  // namespace eventlog
