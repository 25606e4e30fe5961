#include "attest/Quote.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "eventlog/Algorithms.h"

namespace attest {

namespace {

constexpr uint16_t kTpmAlgRsaes = 0x0015;
constexpr uint16_t kTpmAlgEcdaa = 0x001A;
constexpr uint16_t kTpmAlgOaep = 0x0017;

// TPM_ECC_CURVE identifiers, OpenSSL's names and their sizes.
struct Curve {
  uint16_t id;
  const char *name;
  const char *text;
  unsigned bits;
};
constexpr Curve kCurves[] = {
    {0x0003, "P-256", "NIST P-256", 256},
    {0x0004, "P-384", "NIST P-384", 384},
    {0x0005, "P-521", "NIST P-521", 521},
};

const Curve *FindCurve(uint16_t id) {
  for (const Curve &curve : kCurves) {
    if (curve.id == id) return &curve;
  }
  return nullptr;
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// Reads big-endian fields of a marshalled structure, each read checked
// against the end.
class Reader {
 public:
  Reader(const Bytes &bytes, const char *structure) : bytes_(bytes), structure_(structure) {}

  uint8_t U8(const char *field) { return Take(1, field)[0]; }
  uint16_t U16(const char *field) {
    const uint8_t *p = Take(2, field);
    return uint16_t(p[0] << 8 | p[1]);
  }
  uint32_t U32(const char *field) {
    const uint8_t *p = Take(4, field);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint64_t U64(const char *field) {
    const uint64_t high = U32(field);
    return high << 32 | U32(field);
  }
  Bytes Sized(const char *field) {  // a TPM2B: a 16-bit size, then the bytes
    const uint16_t size = U16(field);
    const uint8_t *p = Take(size, field);
    return Bytes(p, p + size);
  }
  size_t offset() const { return offset_; }
  void End() const {
    if (offset_ != bytes_.size()) {
      Fail(std::to_string(bytes_.size() - offset_) + " bytes follow the " + structure_);
    }
  }
  [[noreturn]] void Fail(const std::string &what) const {
    throw FormatError(std::string(structure_) + ": " + what);
  }

 private:
  const uint8_t *Take(size_t count, const char *field) {
    if (bytes_.size() - offset_ < count) {
      Fail("cut short in " + std::string(field) + " at offset " + std::to_string(offset_) + " (" +
           std::to_string(bytes_.size()) + " bytes)");
    }
    const uint8_t *p = bytes_.data() + offset_;
    offset_ += count;
    return p;
  }

  const Bytes &bytes_;
  const char *structure_;
  size_t offset_ = 0;
};

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PkeyFromDer(const Bytes &der) {
  const unsigned char *p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, (long)der.size()));
}

Bytes DerOf(EVP_PKEY *key) {
  unsigned char *der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) throw FormatError("the public key cannot be encoded");
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

Bytes RsaDer(const Bytes &modulus, uint32_t exponent) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(modulus.data(), (int)modulus.size(), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  if (!build || !n || !e || !BN_set_word(e.get(), exponent) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    throw FormatError("the RSA key cannot be built");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY *key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    throw FormatError("the RSA key cannot be built");
  }
  Pkey owned(key);
  return DerOf(key);
}

Bytes EccDer(const Curve &curve, const Bytes &x, const Bytes &y) {
  const size_t size = (curve.bits + 7) / 8;
  if (x.size() > size || y.size() > size) {
    throw FormatError("TPM2B_PUBLIC: a coordinate is longer than the curve's " +
                      std::to_string(size) + " bytes");
  }
  Bytes point(1 + 2 * size, 0);
  point[0] = 0x04;  // uncompressed
  std::copy(x.begin(), x.end(), point.begin() + 1 + (ptrdiff_t)(size - x.size()));
  std::copy(y.begin(), y.end(), point.begin() + 1 + (ptrdiff_t)(2 * size - y.size()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char *)curve.name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY *key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    throw FormatError("TPM2B_PUBLIC: the point is not on " + std::string(curve.text));
  }
  Pkey owned(key);
  return DerOf(key);
}

// TPMT_SYM_DEF_OBJECT: only its algorithm matters here.
void SkipSymmetric(Reader &r) {
  if (r.U16("symmetric.algorithm") != kTpmAlgNull) {
    r.U16("symmetric.keyBits");
    r.U16("symmetric.mode");
  }
}

PublicKey ReadTpmPublic(const Bytes &file) {
  Reader outer(file, "TPM2B_PUBLIC");
  const Bytes area = outer.Sized("size");
  outer.End();
  Reader r(area, "TPMT_PUBLIC");
  PublicKey key;
  key.from_tpm = true;
  key.type = r.U16("type");
  key.name_alg = r.U16("nameAlg");
  key.attributes = r.U32("objectAttributes");
  r.Sized("authPolicy");
  if (key.type == kTpmAlgRsa) {
    SkipSymmetric(r);
    key.scheme = r.U16("scheme");
    if (key.scheme != kTpmAlgNull && key.scheme != kTpmAlgRsaes)
      key.scheme_hash = r.U16("scheme.hashAlg");
    key.bits = r.U16("keyBits");
    uint32_t exponent = r.U32("exponent");
    const Bytes modulus = r.Sized("unique.rsa");
    r.End();
    if (exponent == 0) exponent = 65537;
    if (modulus.empty()) r.Fail("the RSA modulus is empty");
    key.der = RsaDer(modulus, exponent);
  } else if (key.type == kTpmAlgEcc) {
    SkipSymmetric(r);
    key.scheme = r.U16("scheme");
    if (key.scheme != kTpmAlgNull) {
      key.scheme_hash = r.U16("scheme.hashAlg");
      if (key.scheme == kTpmAlgEcdaa) r.U16("scheme.count");
    }
    key.curve = r.U16("curveID");
    if (r.U16("kdf.scheme") != kTpmAlgNull) r.U16("kdf.hashAlg");
    const Bytes x = r.Sized("unique.ecc.x");
    const Bytes y = r.Sized("unique.ecc.y");
    r.End();
    const Curve *curve = FindCurve(key.curve);
    if (curve == nullptr)
      r.Fail("curve " + Hex16(key.curve) + " is none of NIST P-256, P-384, P-521");
    key.bits = curve->bits;
    key.der = EccDer(*curve, x, y);
  } else {
    r.Fail("type " + Hex16(key.type) + " is no RSA or ECC key");
  }
  if (key.scheme == kTpmAlgOaep) key.scheme_hash = 0;
  // The name: nameAlg, then the hash of the public area with it.
  const eventlog::HashAlgorithm *name_alg = eventlog::FindAlgorithm(key.name_alg);
  if (name_alg != nullptr) {
    key.name = {uint8_t(key.name_alg >> 8), uint8_t(key.name_alg)};
    const eventlog::Bytes digest = eventlog::Hash(key.name_alg, area.data(), area.size());
    key.name.insert(key.name.end(), digest.begin(), digest.end());
  }
  return key;
}

PublicKey ReadPem(const Bytes &file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(file.data(), (int)file.size()),
                                                BIO_free);
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw FormatError("neither a TPM2B_PUBLIC nor a PEM public key");
  PublicKey result;
  result.scheme = kTpmAlgNull;
  result.bits = (unsigned)EVP_PKEY_get_bits(key.get());
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    result.type = kTpmAlgRsa;
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    result.type = kTpmAlgEcc;
    char group[64] = {};
    size_t length = 0;
    EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                   &length);
    for (const Curve &curve : kCurves) {
      // OpenSSL names them prime256v1, secp384r1, secp521r1 or P-256 ...
      const std::string name = group;
      if ((curve.bits == 256 && (name == "prime256v1" || name == "P-256")) ||
          (curve.bits == 384 && (name == "secp384r1" || name == "P-384")) ||
          (curve.bits == 521 && (name == "secp521r1" || name == "P-521"))) {
        result.curve = curve.id;
      }
    }
    if (result.curve == 0)
      throw FormatError("PEM public key: curve " + std::string(group) +
                        " is none of NIST P-256, P-384, P-521");
  } else {
    throw FormatError("PEM public key: neither RSA nor ECC");
  }
  result.der = DerOf(key.get());
  return result;
}

const EVP_MD *Md(uint16_t hash) {
  const eventlog::HashAlgorithm *algorithm = eventlog::FindAlgorithm(hash);
  return algorithm ? EVP_get_digestbyname(algorithm->name) : nullptr;
}

// A minimal DER ECDSA-Sig-Value from r and s.
Bytes EcdsaDer(const Bytes &r, const Bytes &s) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM *br = BN_bin2bn(r.data(), (int)r.size(), nullptr);
  BIGNUM *bs = BN_bin2bn(s.data(), (int)s.size(), nullptr);
  if (!sig || !br || !bs || !ECDSA_SIG_set0(sig.get(), br, bs)) {
    BN_free(br);
    BN_free(bs);
    return {};
  }
  unsigned char *der = nullptr;
  const int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return {};
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

Attest ParseAttest(const Bytes &message) {
  Reader r(message, "TPMS_ATTEST");
  Attest attest;
  attest.magic = r.U32("magic");
  attest.type = r.U16("type");
  attest.qualified_signer = r.Sized("qualifiedSigner");
  attest.extra_data = r.Sized("extraData");
  attest.clock = r.U64("clockInfo.clock");
  attest.reset_count = r.U32("clockInfo.resetCount");
  attest.restart_count = r.U32("clockInfo.restartCount");
  attest.safe = r.U8("clockInfo.safe");
  attest.firmware_version = r.U64("firmwareVersion");
  if (attest.type != kTpmStAttestQuote) return attest;  // the caller says what it is not
  const uint32_t count = r.U32("pcrSelect.count");
  for (uint32_t i = 0; i < count; i++) {
    PcrSelection selection;
    selection.hash = r.U16("pcrSelections.hash");
    const uint8_t size = r.U8("pcrSelections.sizeofSelect");
    if (size > selection.pcrs.size() / 8) {
      r.Fail("a selection of " + std::to_string(size) + " bytes, more than " +
             std::to_string(selection.pcrs.size() / 8));
    }
    for (unsigned byte = 0; byte < size; byte++) {
      const uint8_t bits = r.U8("pcrSelections.pcrSelect");
      for (unsigned bit = 0; bit < 8; bit++) {
        if (bits & (1u << bit)) selection.pcrs.set(byte * 8 + bit);
      }
    }
    attest.selections.push_back(selection);
  }
  attest.pcr_digest = r.Sized("pcrDigest");
  r.End();
  return attest;
}

Signature ParseSignature(const Bytes &file) {
  Reader r(file, "TPMT_SIGNATURE");
  Signature signature;
  signature.scheme = r.U16("sigAlg");
  if (signature.scheme == kTpmAlgRsassa || signature.scheme == kTpmAlgRsapss) {
    signature.hash = r.U16("signature.hash");
    signature.rsa = r.Sized("signature.sig");
  } else if (signature.scheme == kTpmAlgEcdsa) {
    signature.hash = r.U16("signature.hash");
    signature.r = r.Sized("signature.signatureR");
    signature.s = r.Sized("signature.signatureS");
  } else {
    r.Fail("scheme " + Hex16(signature.scheme) + " is none of RSASSA, RSAPSS, ECDSA");
  }
  r.End();
  return signature;
}

std::string SchemeName(uint16_t scheme) {
  switch (scheme) {
    case kTpmAlgRsassa:
      return "rsassa";
    case kTpmAlgRsapss:
      return "rsapss";
    case kTpmAlgEcdsa:
      return "ecdsa";
    case kTpmAlgNull:
      return "null";
  }
  return Hex16(scheme);
}

std::string PublicKey::Description() const {
  if (type == kTpmAlgRsa) return "RSA " + std::to_string(bits);
  const Curve *found = FindCurve(curve);
  return std::string("ECC ") + (found ? found->text : Hex16(curve).c_str());
}

PublicKey ReadPublicKey(const Bytes &file) {
  static constexpr char kPem[] = "-----BEGIN";
  const bool pem =
      file.size() >= sizeof kPem - 1 &&
      std::search(file.begin(), file.end(), kPem, kPem + sizeof kPem - 1) != file.end();
  return pem ? ReadPem(file) : ReadTpmPublic(file);
}

std::string PublicKeyPem(const PublicKey &key) {
  Pkey pkey = PkeyFromDer(key.der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!pkey || !bio || !PEM_write_bio_PUBKEY(bio.get(), pkey.get())) return "";
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, (size_t)size);
}

std::string KeyFingerprint(const PublicKey &key) {
  return eventlog::HexBytes(eventlog::Hash(eventlog::kAlgSha256, key.der.data(), key.der.size()));
}

std::string AttestationKeyProblem(const PublicKey &key) {
  if (!key.from_tpm) return "";
  struct Need {
    uint32_t bit;
    bool set;
    const char *name;
  };
  static constexpr Need kNeeds[] = {
      {kRestricted, true, "restricted"},   {kSign, true, "sign"},
      {kDecrypt, false, "decrypt"},        {kFixedTpm, true, "fixedTPM"},
      {kFixedParent, true, "fixedParent"}, {kSensitiveDataOrigin, true, "sensitiveDataOrigin"},
  };
  std::string problem;
  for (const Need &need : kNeeds) {
    if (((key.attributes & need.bit) != 0) == need.set) continue;
    problem += problem.empty() ? "" : ", ";
    problem += need.set ? std::string("not ") + need.name : need.name;
  }
  if (problem.empty()) return "";
  return "the key is " + problem +
         ": only a restricted signing key that never leaves its TPM signs nothing but what the "
         "TPM made";
}

std::string VerifySignature(const PublicKey &key, const Signature &signature,
                            const Bytes &message) {
  const bool rsa_scheme = signature.scheme == kTpmAlgRsassa || signature.scheme == kTpmAlgRsapss;
  if ((key.type == kTpmAlgRsa) != rsa_scheme) {
    return "an " + SchemeName(signature.scheme) + " signature cannot be the " + key.Description() +
           " key's";
  }
  if (key.from_tpm && key.scheme != kTpmAlgNull && key.scheme != signature.scheme) {
    return "the key signs with " + SchemeName(key.scheme) + ", the signature is " +
           SchemeName(signature.scheme);
  }
  const EVP_MD *md = Md(signature.hash);
  if (md == nullptr)
    return "the signature's hash " + Hex16(signature.hash) + " is not computed here";
  Pkey pkey = PkeyFromDer(key.der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_PKEY_CTX *pkey_context = nullptr;
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), &pkey_context, md, nullptr, pkey.get()) <= 0) {
    return "the key cannot verify signatures here";
  }
  if (signature.scheme == kTpmAlgRsapss &&
      (EVP_PKEY_CTX_set_rsa_padding(pkey_context, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_context, RSA_PSS_SALTLEN_AUTO) <= 0)) {
    return "RSAPSS cannot be verified here";
  }
  const Bytes der = signature.scheme == kTpmAlgEcdsa ? EcdsaDer(signature.r, signature.s) : Bytes{};
  const Bytes &value = signature.scheme == kTpmAlgEcdsa ? der : signature.rsa;
  const int verified =
      EVP_DigestVerify(context.get(), value.data(), value.size(), message.data(), message.size());
  if (verified == 1) return "";
  return "the " + SchemeName(signature.scheme) + " signature does not verify with the key";
}

Bytes PcrDigest(uint16_t alg, const std::vector<PcrSelection> &selections,
                const std::function<const Bytes *(uint16_t bank, unsigned pcr)> &value) {
  Bytes concatenated;
  for (const PcrSelection &selection : selections) {
    for (unsigned pcr = 0; pcr < selection.pcrs.size(); pcr++) {
      if (!selection.pcrs.test(pcr)) continue;
      const Bytes *held = value(selection.hash, pcr);
      if (held == nullptr) return {};
      concatenated.insert(concatenated.end(), held->begin(), held->end());
    }
  }
  return eventlog::Hash(alg, concatenated.data(), concatenated.size());
}

Bytes ParseHex(const std::string &text) {
  size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if ((text.size() - start) % 2 != 0) throw FormatError("an odd number of hexadecimal digits");
  Bytes bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = start; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) throw FormatError("not hexadecimal");
    bytes.push_back(uint8_t(high << 4 | low));
  }
  return bytes;
}

}  // namespace attest
