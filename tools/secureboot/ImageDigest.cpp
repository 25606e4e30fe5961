#include "tools/secureboot/ImageDigest.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"
#include "tools/pecheck/PeCheck.h"
#include "tools/secureboot/SignatureList.h"

namespace ferncliff::secureboot {

using fv::Bytes;
using fv::Refused;

namespace {

constexpr size_t kChecksumOffset = 64;  // in the PE32+ optional header
constexpr size_t kWinCertificateHeaderSize = 8;
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr size_t kCertificateAlignment = 8;
constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// Hashed a piece at a time in every algorithm, so that the piece is still
// in the cache for the next one.
constexpr size_t kHashPiece = 64 * 1024;

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
void FreeBio(BIO *bio) { BIO_free(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;
void FreeSigners(STACK_OF(X509) * signers) { sk_X509_free(signers); }  // not the certificates
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeSigners>>;

void FreeSequence(STACK_OF(ASN1_TYPE) * sequence) {
  sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}
using SequencePtr =
    std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeSequence>>;

// pecheck names a section whose raw data lie outside the file in its
// message; the name is the image's, so it is quoted here instead.
pecheck::Image ParsePe(const Bytes &image) {
  pecheck::Image pe = pecheck::Parse(image);
  if (pe.Valid()) return pe;
  if (pe.Error.rfind("raw data of section ", 0) == 0) {
    const size_t index = pe.Sections.size();
    const size_t header =
        pe.OptionalHeader +
        pecheck::Read16(image, pe.FileHeader + pecheck::offset::kSizeOfOptionalHeader) +
        index * pecheck::offset::kSectionHeaderSize;
    std::string name(image.begin() + (ptrdiff_t)header, image.begin() + (ptrdiff_t)header + 8);
    name.resize(std::min(name.find('\0'), name.size()));
    throw Refused(
        "not a PE32+ image: the raw data of section " + std::to_string(index) + " (" +
        eventlog::Quoted(name) + ", " +
        std::to_string(pecheck::Read32(image, header + pecheck::offset::kSectionRawSize)) +
        " bytes at " +
        std::to_string(pecheck::Read32(image, header + pecheck::offset::kSectionRawOffset)) +
        ") lie outside the file");
  }
  throw Refused("not a PE32+ image: " + pe.Error);
}

// The certificate table's file extent, or {0, 0} when the image has none.
std::pair<size_t, size_t> CertificateTable(const pecheck::Image &pe) {
  // For this directory the Rva field is a file offset, not a memory address, so it is compared
  // with the file size directly.
  pecheck::DataDirectoryEntry table = pe.DirectoryAt(pecheck::kSecurityDirectory);
  if (table.Size == 0) return {0, 0};
  // The offset is tested first so that the subtraction cannot wrap: in a 1000-byte file, 200 bytes
  // at 900 exceed the 100 left.
  if (table.Rva > pe.Bytes.size() || table.Size > pe.Bytes.size() - table.Rva) {
    throw Refused("the certificate table (" + std::to_string(table.Size) + " bytes at " +
                  std::to_string(table.Rva) + ") lies outside the file");
  }
  return {table.Rva, table.Size};
}

std::vector<HashedRange> Ranges(const pecheck::Image &pe) {
  const size_t file_size = pe.Bytes.size();
  const size_t checksum = pe.OptionalHeader + kChecksumOffset;
  const size_t headers = pe.SizeOfHeaders;
  if (headers > file_size || headers < checksum + 4) {
    throw Refused("SizeOfHeaders " + std::to_string(headers) + " does not hold the headers");
  }
  std::vector<HashedRange> ranges;
  uint64_t total = 0;
  auto add = [&](size_t from, size_t to) {
    if (to <= from) return;
    ranges.push_back({from, to - from});
    total += to - from;
  };
  add(0, checksum);
  size_t certificate_size = 0;
  if (pe.Directories.size() > pecheck::kSecurityDirectory) {
    size_t entry = pe.OptionalHeader + pecheck::offset::kDataDirectories +
                   pecheck::kSecurityDirectory * pecheck::offset::kDataDirectorySize;
    if (entry + pecheck::offset::kDataDirectorySize > headers) {
      throw Refused("SizeOfHeaders " + std::to_string(headers) +
                    " ends inside the data directories");
    }
    add(checksum + 4, entry);
    add(entry + pecheck::offset::kDataDirectorySize, headers);
    certificate_size = CertificateTable(pe).second;
  } else {
    add(checksum + 4, headers);
  }
  // Sections in file order; sections at one offset in table order.
  std::vector<HashedRange> sections;
  sections.reserve(pe.Sections.size());
  for (const pecheck::Section &section : pe.Sections) {
    if (section.RawSize != 0) sections.push_back({section.RawOffset, section.RawSize});
  }
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto &a, const auto &b) { return a.offset < b.offset; });
  uint64_t sum = headers;
  for (const HashedRange &section : sections) {
    ranges.push_back(section);
    sum += section.size;
  }
  total += sum - headers;
  if (total > file_size + kMostRehashed) {
    throw Refused("its " + std::to_string(pe.Sections.size()) + " sections ask for " +
                  std::to_string(total) + " bytes to be hashed from a " +
                  std::to_string(file_size) +
                  "-byte file (a byte that sections share is hashed once for each): this tool "
                  "hashes at most " +
                  std::to_string(kMostRehashed) + " bytes more than the file holds");
  }
  // What follows the sections, less the certificate table, counted from the
  // bytes hashed so far.
  if (file_size > sum) {
    if (certificate_size > file_size - sum) {
      throw Refused("the certificate table overlaps the sections");
    }
    add((size_t)sum, file_size - certificate_size);
  }
  return ranges;
}

const EVP_MD *Md(uint16_t algorithm) {
  switch (algorithm) {
    case eventlog::kAlgSha1:
      return EVP_sha1();
    case eventlog::kAlgSha256:
      return EVP_sha256();
    case eventlog::kAlgSha384:
      return EVP_sha384();
    case eventlog::kAlgSha512:
      return EVP_sha512();
#ifndef OPENSSL_NO_SM3
    case eventlog::kAlgSm3:
      return EVP_sm3();
#endif
  }
  return nullptr;
}

std::vector<Bytes> Digests(const pecheck::Image &pe, const std::vector<uint16_t> &algorithms) {
  std::vector<MdContextPtr> contexts;
  for (uint16_t algorithm : algorithms) {
    const EVP_MD *md = Md(algorithm);
    if (!md) throw Refused("no hash algorithm " + eventlog::BankName(algorithm));
    contexts.emplace_back(EVP_MD_CTX_new());
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), md, nullptr) != 1) {
      throw std::runtime_error("OpenSSL cannot start a " + eventlog::BankName(algorithm) +
                               " digest");
    }
  }
  const uint8_t *file = pe.Bytes.data();
  for (const HashedRange &range : Ranges(pe)) {
    for (size_t done = 0; done < range.size; done += kHashPiece) {
      const size_t piece = std::min(kHashPiece, range.size - done);
      for (const MdContextPtr &context : contexts) {
        if (EVP_DigestUpdate(context.get(), file + range.offset + done, piece) != 1) {
          throw std::runtime_error("OpenSSL cannot hash the image");
        }
      }
    }
  }
  std::vector<Bytes> digests;
  for (const MdContextPtr &context : contexts) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
      throw std::runtime_error("OpenSSL cannot finish the digest");
    }
    digest.resize(size);
    digests.push_back(std::move(digest));
  }
  return digests;
}

uint16_t TpmAlgorithm(int nid) {
  switch (nid) {
    case NID_sha1:
      return eventlog::kAlgSha1;
    case NID_sha256:
      return eventlog::kAlgSha256;
    case NID_sha384:
      return eventlog::kAlgSha384;
    case NID_sha512:
      return eventlog::kAlgSha512;
  }
  return 0;
}

std::string ObjectText(const ASN1_OBJECT *object) {
  char text[80] = {};
  OBJ_obj2txt(text, sizeof(text), object, 1);
  return text;
}

// Why OpenSSL refused the signature, from its error queue, which is left
// empty.
struct OpenSslRefusal {
  bool digest_differs = false;   // the signed attributes' messageDigest
  bool signature_fails = false;  // the signature value itself
  std::string reason;
};
OpenSslRefusal TakeErrors() {
  OpenSslRefusal refusal;
  for (unsigned long error; (error = ERR_get_error()) != 0;) {
    if (ERR_GET_LIB(error) == ERR_LIB_PKCS7 && ERR_GET_REASON(error) == PKCS7_R_DIGEST_FAILURE) {
      refusal.digest_differs = true;
    } else if (ERR_GET_LIB(error) == ERR_LIB_PKCS7 &&
               ERR_GET_REASON(error) == PKCS7_R_SIGNATURE_FAILURE) {
      refusal.signature_fails = true;
    }
    if (refusal.reason.empty()) {
      char text[256];
      ERR_error_string_n(error, text, sizeof(text));
      refusal.reason = text;
    }
  }
  return refusal;
}

// Fills in what the signature holds and its verdict. `image_digest` gives
// the image's digest with a TPM algorithm.
template <typename DigestOf>
void Check(ImageSignature &signature, const DigestOf &image_digest) {
  ERR_clear_error();
  std::vector<std::string> faults;
  auto done = [&](Verdict verdict, std::string why) {
    signature.verdict = verdict;
    signature.why = std::move(why);
    ERR_clear_error();
  };
  const unsigned char *p = signature.pkcs7.data();
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, (long)signature.pkcs7.size()));
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || !pkcs7->d.sign || !pkcs7->d.sign->contents) {
    return done(Verdict::kDoesNotVerify, "it is no PKCS#7 SignedData");
  }
  // Authenticode's SignedData carries SpcIndirectDataContent: a SEQUENCE of
  // the image's description and a DigestInfo of its digest.
  PKCS7 *content = pkcs7->d.sign->contents;
  const std::string type = ObjectText(content->type);
  if (type != kSpcIndirectDataOid || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    return done(Verdict::kDoesNotVerify, "its content is of type " + eventlog::Quoted(type) +
                                             ", not an image's digest (" + kSpcIndirectDataOid +
                                             ")");
  }
  const ASN1_STRING *der = content->d.other->value.sequence;
  const unsigned char *q = der->data;
  SequencePtr indirect(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, der->length));
  const ASN1_TYPE *digest_info = indirect && sk_ASN1_TYPE_num(indirect.get()) == 2
                                     ? sk_ASN1_TYPE_value(indirect.get(), 1)
                                     : nullptr;
  const unsigned char *r = digest_info && digest_info->type == V_ASN1_SEQUENCE
                               ? digest_info->value.sequence->data
                               : nullptr;
  X509SigPtr sig(r ? d2i_X509_SIG(nullptr, &r, digest_info->value.sequence->length) : nullptr);
  if (!sig) return done(Verdict::kDoesNotVerify, "its content holds no digest");
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  signature.digest_algorithm = TpmAlgorithm(nid);
  signature.digest_name =
      signature.digest_algorithm
          ? eventlog::BankName(signature.digest_algorithm)
          : (nid != NID_undef ? std::string(OBJ_nid2sn(nid)) : ObjectText(algorithm->algorithm));
  signature.digest.assign(digest->data, digest->data + digest->length);

  // The signed attributes' messageDigest is of the content's octets, without
  // its SEQUENCE's tag and length.
  const unsigned char *inner = der->data;
  long inner_size = 0;
  int tag = 0, tag_class = 0;
  const int header = ASN1_get_object(&inner, &inner_size, &tag, &tag_class, der->length);
  if ((header & 0x80) || header == 0x21 || tag != V_ASN1_SEQUENCE) {
    return done(Verdict::kDoesNotVerify, "its content is not DER");
  }
  const int signers = sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(pkcs7.get()));
  if (signers != 1) {
    return done(Verdict::kDoesNotVerify, "it has " + std::to_string(std::max(signers, 0)) +
                                             " signers, not the one an image's signature has");
  }
  SignersPtr signer(PKCS7_get0_signers(pkcs7.get(), nullptr, 0));
  if (!signer || sk_X509_num(signer.get()) != 1) {
    return done(Verdict::kNotChecked, "it carries no certificate of its signer");
  }
  unsigned char *encoded = nullptr;
  const int encoded_size = i2d_X509(sk_X509_value(signer.get(), 0), &encoded);
  if (encoded_size > 0) {
    signature.signer_certificate.assign(encoded, encoded + encoded_size);
    try {
      signature.signer_subject = CertificateSubject(signature.signer_certificate);
    } catch (const Refused &) {
      signature.signer_subject = "(a subject that does not print)";
    }
  }
  OPENSSL_free(encoded);

  BioPtr data(BIO_new_mem_buf(inner, (int)inner_size));
  if (!data) throw std::bad_alloc();
  if (PKCS7_verify(pkcs7.get(), nullptr, nullptr, data.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_NOCHAIN | PKCS7_BINARY) != 1) {
    OpenSslRefusal refusal = TakeErrors();
    if (refusal.digest_differs) {
      faults.push_back("its signed attributes hold another digest than that of its content");
    } else if (refusal.signature_fails) {
      faults.push_back(
          "its signature does not check with the key of the certificate it carries for its "
          "signer");
    } else {
      return done(Verdict::kNotChecked, "OpenSSL cannot check it (" + refusal.reason + ")");
    }
  }
  if (signature.digest_algorithm == 0) {
    if (!faults.empty()) return done(Verdict::kDoesNotVerify, faults[0]);
    return done(Verdict::kNotChecked, "it holds a digest of the image in " +
                                          eventlog::Quoted(signature.digest_name) +
                                          ", which this tool does not compute");
  }
  if (signature.digest != image_digest(signature.digest_algorithm)) {
    faults.push_back("it holds another image's digest, " + signature.digest_name + ":" +
                     eventlog::HexBytes(signature.digest));
  }
  if (!faults.empty()) {
    std::string why = faults[0];
    for (size_t i = 1; i < faults.size(); i++) why += "; and " + faults[i];
    return done(Verdict::kDoesNotVerify, why);
  }
  done(Verdict::kVerified, "it holds this image's " + signature.digest_name +
                               " digest, and its signature checks with the key of the "
                               "certificate it carries for its signer");
}

}  // namespace

std::vector<HashedRange> HashedRanges(const Bytes &image) { return Ranges(ParsePe(image)); }

Bytes ImageDigest(const Bytes &image, uint16_t algorithm) {
  return Digests(ParsePe(image), {algorithm})[0];
}

std::vector<Bytes> ImageDigests(const Bytes &image, const std::vector<uint16_t> &algorithms) {
  return Digests(ParsePe(image), algorithms);
}

const char *VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kVerified:
      return "verified";
    case Verdict::kDoesNotVerify:
      return "does not verify";
    case Verdict::kNotChecked:
      return "not checked";
  }
  return "?";
}

std::vector<ImageSignature> ImageSignatures(const Bytes &image) {
  pecheck::Image pe = ParsePe(image);
  auto [table, size] = CertificateTable(pe);
  std::map<uint16_t, Bytes> digests;  // each computed once, when a signature asks for it
  auto digest_of = [&](uint16_t algorithm) -> const Bytes & {
    auto found = digests.find(algorithm);
    if (found == digests.end()) {
      found = digests.emplace(algorithm, Digests(pe, {algorithm})[0]).first;
    }
    return found->second;
  };
  std::vector<ImageSignature> signatures;
  for (size_t at = table; at < table + size;) {
    auto refuse = [&](const std::string &what) {
      throw Refused("the certificate at byte " + std::to_string(at) + " " + what);
    };
    if (table + size - at < kWinCertificateHeaderSize) refuse("is truncated");
    uint32_t length = fv::Read32(&image[at]);
    uint16_t revision = fv::Read16(&image[at + 4]), type = fv::Read16(&image[at + 6]);
    if (length < kWinCertificateHeaderSize || length > table + size - at) {
      refuse("has a length of " + std::to_string(length));
    }
    if (revision != kWinCertRevision || type != kWinCertTypePkcsSignedData) {
      refuse("is of revision " + std::to_string(revision) + " and type " + std::to_string(type) +
             ", not a PKCS#7 signature");
    }
    ImageSignature signature;
    signature.offset = at;
    signature.pkcs7.assign(image.begin() + (ptrdiff_t)(at + kWinCertificateHeaderSize),
                           image.begin() + (ptrdiff_t)(at + length));
    Check(signature, digest_of);
    signatures.push_back(std::move(signature));
    at = fv::AlignUp(at + length, kCertificateAlignment);
  }
  return signatures;
}

}  // namespace ferncliff::secureboot
