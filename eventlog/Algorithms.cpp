#include "eventlog/Algorithms.h"

// The SHA functions below are deprecated in OpenSSL 3 but kept: EVP
// re-creates its provider context on every initialisation, which costs
// more than hashing a 96-byte measurement.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace eventlog {

namespace {

// The algorithms the SHA functions below do not cover, through EVP. Fetched
// once, when first needed: an implicit fetch on every initialisation costs
// more than hashing a short digest. Given back at exit.
const EVP_MD *Md(uint16_t id) {
  struct Fetched {
    explicit Fetched(const char *name) : md(EVP_MD_fetch(nullptr, name, nullptr)) {}
    ~Fetched() { EVP_MD_free(md); }
    EVP_MD *md;
  };
  if (id == kAlgSm3) {
    static const Fetched sm3("SM3");
    return sm3.md;
  }
  return nullptr;
}

const EVP_MD *MdOrThrow(uint16_t id) {
  const EVP_MD *md = Md(id);
  if (md == nullptr) {
    throw std::invalid_argument("hash algorithm " + BankName(id) + " not available");
  }
  return md;
}

}  // namespace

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
  };
  // Any other algorithm goes through EVP.
  const EVP_MD *md = nullptr;
  EVP_MD_CTX *ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }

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
      default:
        ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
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
        ok = EVP_DigestUpdate(ctx, data, size) == 1;
    }
    if (!ok) throw std::runtime_error("digest computation failed");
  }
  void Final(uint8_t *out) {
    bool ok = true;
    unsigned length = 0;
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
        ok = EVP_DigestFinal_ex(ctx, out, &length) == 1;
    }
    if (!ok) throw std::runtime_error("digest computation failed");
  }
};

Digester::Digester(uint16_t id) : context_(std::make_unique<Context>()) {
  context_->id = id;
  if (id == kAlgSha1 || id == kAlgSha256 || id == kAlgSha384 || id == kAlgSha512) {
    // No EVP at all, so a run that needs only these never loads a provider.
    size_ = FindAlgorithm(id)->digest_size;
    return;
  }
  context_->md = MdOrThrow(id);
  size_ = (size_t)EVP_MD_get_size(context_->md);
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) throw std::runtime_error("EVP_MD_CTX_new failed");
}

Digester::~Digester() = default;
Digester::Digester(Digester &&other) noexcept = default;
Digester &Digester::operator=(Digester &&other) noexcept = default;

void Digester::Digest(const uint8_t *data, size_t size, uint8_t *out) {
  context_->Init();
  context_->Update(data, size);
  context_->Final(out);
}

void Digester::Extend(uint8_t *pcr, const uint8_t *digest, size_t digest_size) {
  context_->Init();
  context_->Update(pcr, size_);
  context_->Update(digest, digest_size);
  context_->Final(pcr);
}

void AppendHex(std::string &out, const uint8_t *data, size_t size) {
  // Two characters a byte from one table: reports of long logs are mostly
  // hexadecimal digests.
  static const auto table = [] {
    std::array<char, 512> pairs{};
    const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 256; i++) {
      pairs[2 * i] = digits[i >> 4];
      pairs[2 * i + 1] = digits[i & 0xF];
    }
    return pairs;
  }();
  const size_t at = out.size();
  out.resize(at + 2 * size);
  char *p = out.data() + at;
  for (size_t i = 0; i < size; i++) {
    std::memcpy(p + 2 * i, &table[2 * data[i]], 2);
  }
}

std::string HexBytes(const uint8_t *data, size_t size) {
  std::string text;
  AppendHex(text, data, size);
  return text;
}

}  // namespace eventlog
