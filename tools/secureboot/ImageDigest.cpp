/*
 * Computes the hash of a PE32+ image that a signature covers, and reads the digests that the
 * signatures in its certificate table carry. Both public functions parse the image through ParsePe
 * and locate the table with CertificateTable. ImageDigest uses the table's size to leave it out of
 * the hash, while ImageSignatures walks its entries and hands each PKCS#7 blob to
 * ReadSignedDigest. Input that fails a check throws Refused. Signatures are read here, not
 * verified, and the two digests are not compared.
 */
#include "tools/secureboot/ImageDigest.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "eventlog/Algorithms.h"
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

pecheck::Image ParsePe(const Bytes &image) {
  pecheck::Image pe = pecheck::Parse(image);
  if (!pe.Valid()) throw Refused("not a PE32+ image: " + pe.Error);
  return pe;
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

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;

void FreeSequence(STACK_OF(ASN1_TYPE) * sequence) {
  sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}
using SequencePtr =
    std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeSequence>>;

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

// Authenticode's SignedData carries SpcIndirectDataContent: a SEQUENCE of
// the image's description and a DigestInfo of its digest.
void ReadSignedDigest(ImageSignature &signature) {
  const unsigned char *p = signature.pkcs7.data();
  // d2i advances p. Where it ends is not compared with the size, so padding after the structure is
  // accepted.
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, (long)signature.pkcs7.size()));
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || !pkcs7->d.sign->contents) {
    throw Refused("the signature is no PKCS#7 SignedData");
  }
  PKCS7 *content = pkcs7->d.sign->contents;
  char oid[64] = {};
  // The last argument asks for the dotted number even where OpenSSL has a name for the type; the
  // comparison relies on that.
  OBJ_obj2txt(oid, sizeof(oid), content->type, 1);
  if (std::string(oid) != kSpcIndirectDataOid || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    throw Refused(std::string("the signature signs no image digest (content type ") + oid + ")");
  }
  // OpenSSL keeps a SEQUENCE value as its whole encoding, tag and length included, so it can be
  // parsed again from data.
  const ASN1_STRING *der = content->d.other->value.sequence;
  const unsigned char *q = der->data;
  SequencePtr indirect(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, der->length));
  const ASN1_TYPE *digest_info = indirect && sk_ASN1_TYPE_num(indirect.get()) == 2
                                     ? sk_ASN1_TYPE_value(indirect.get(), 1)
                                     : nullptr;
  if (!digest_info || digest_info->type != V_ASN1_SEQUENCE) {
    throw Refused("the signed content has no digest");
  }
  const unsigned char *r = digest_info->value.sequence->data;
  // X509_SIG has the same layout as DigestInfo, an algorithm identifier and an octet string, so
  // its parser serves here.
  X509SigPtr sig(d2i_X509_SIG(nullptr, &r, digest_info->value.sequence->length));
  if (!sig) throw Refused("the signed content's digest does not parse");
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  signature.digest_algorithm = TpmAlgorithm(OBJ_obj2nid(algorithm->algorithm));
  signature.digest.assign(digest->data, digest->data + digest->length);
  // The stack is the caller's but the certificates still belong to pkcs7, hence sk_X509_free below
  // rather than pop_free. Without a signer, signature.signer stays empty.
  STACK_OF(X509) *signers = PKCS7_get0_signers(pkcs7.get(), nullptr, 0);
  if (signers && sk_X509_num(signers) > 0) {
    X509 *signer = sk_X509_value(signers, 0);
    unsigned char *encoded = nullptr;
    int size = i2d_X509(signer, &encoded);
    if (size > 0) signature.signer = CertificateSubject(Bytes(encoded, encoded + size));
    OPENSSL_free(encoded);
  }
  sk_X509_free(signers);
  ERR_clear_error();  // a signer not among the certificates is no fault of the image
}

}  // namespace

Bytes ImageDigest(const Bytes &image, uint16_t algorithm) {
  pecheck::Image pe = ParsePe(image);
  const size_t checksum = pe.OptionalHeader + kChecksumOffset;
  const size_t headers = pe.SizeOfHeaders;
  // The checksum's four bytes must lie within the headers, or the ranges added below would run
  // backwards.
  if (headers > image.size() || headers < checksum + 4) {
    throw Refused("SizeOfHeaders " + std::to_string(headers) + " does not hold the headers");
  }
  Bytes hashed;
  auto add = [&](size_t from, size_t to) {
    hashed.insert(hashed.end(), image.begin() + (ptrdiff_t)from, image.begin() + (ptrdiff_t)to);
  };
  add(0, checksum);
  size_t certificate_size = 0;
  if (pe.Directories.size() > pecheck::kSecurityDirectory) {
    // With the optional header at 152 and 1024 bytes of headers, the checksum is at 216 and this
    // entry at 152 + 112 + 4 * 8 = 296, so bytes 0-216, 220-296 and 304-1024 are hashed.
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
  // A copy is sorted, since the section table need not follow file order and the hash must.
  std::vector<pecheck::Section> sections = pe.Sections;
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto &a, const auto &b) { return a.RawOffset < b.RawOffset; });
  size_t sum = headers;
  for (const pecheck::Section &section : sections) {
    if (section.RawSize == 0) continue;
    add(section.RawOffset, section.RawOffset + section.RawSize);
    sum += section.RawSize;
  }
  // What follows the sections, less the certificate table, counted from the
  // bytes hashed so far.
  if (image.size() > sum) {
    if (certificate_size > image.size() - sum) {
      throw Refused("the certificate table overlaps the sections");
    }
    // Headers of 1024 bytes and sections of 4096 and 512 make sum 5632; a 7168-byte file with a
    // 1024-byte table then adds 5632 to 6144. The table is taken to be the file's last part, as
    // only its size counts here.
    add(sum, image.size() - certificate_size);
  }
  if (!eventlog::FindAlgorithm(algorithm)) {
    throw Refused("no hash algorithm " + eventlog::BankName(algorithm));
  }
  return eventlog::Hash(algorithm, hashed.data(), hashed.size());
}

std::vector<ImageSignature> ImageSignatures(const Bytes &image) {
  pecheck::Image pe = ParsePe(image);
  auto [table, size] = CertificateTable(pe);
  std::vector<ImageSignature> signatures;
  for (size_t at = table; at < table + size;) {
    auto refuse = [&](const std::string &what) {
      throw Refused("the certificate at byte " + std::to_string(at) + " " + what);
    };
    if (table + size - at < kWinCertificateHeaderSize) refuse("is truncated");
    uint32_t length = fv::Read32(&image[at]);
    uint16_t revision = fv::Read16(&image[at + 4]), type = fv::Read16(&image[at + 6]);
    // length counts the 8-byte header too, and the lower bound keeps the loop moving forward.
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
    ReadSignedDigest(signature);
    signatures.push_back(std::move(signature));
    // Entries start on 8-byte file offsets: 1501 bytes at 5632 end at 7133, so the next is at
    // 7136. Passing the table's end this way just ends the loop.
    at = fv::AlignUp(at + length, kCertificateAlignment);
  }
  return signatures;
}

}  // namespace ferncliff::secureboot
