// The PE/COFF image hash of a PE32+ image (the Authenticode digest): what
// the firmware's measured boot extends a PCR with when it loads an image
// from outside its own volumes (EV_EFI_BOOT_SERVICES_DRIVER in PCR 2 for a
// boot-service driver, EV_EFI_BOOT_SERVICES_APPLICATION in PCR 4 for an
// application), and what a signature of the image signs and Secure Boot
// compares. It covers the headers but for the checksum field and the
// certificate table's directory entry, each section's raw data in file
// order, and whatever follows them but for the certificate table: signing
// an image (which sets the checksum and that entry and appends the table)
// leaves it as it was, as long as the image's size is a multiple of 8 (a
// signer pads it to that first, and the padding is hashed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/Ffs.h"

namespace ferncliff::secureboot {

// Bytes of the file the digest covers, hashed where they lie.
struct HashedRange {
  size_t offset = 0;
  size_t size = 0;
};

// How many bytes past the file's own size the digest may cover: sections
// whose raw data overlap are hashed once each, so 65,535 section headers
// over one file could ask for 65,535 times its size.
inline constexpr uint64_t kMostRehashed = 256u << 20;

// The ranges in the order hashed: one per stretch of headers, one per
// section with raw data, and what follows the sections. Throws fv::Refused
// for an image that is no PE32+ image, whose sections or certificate table
// lie outside the file, or whose ranges add up to more than the file's size
// and kMostRehashed.
std::vector<HashedRange> HashedRanges(const fv::Bytes &image);

// The digest with a TPM algorithm (eventlog::kAlgSha256, ...), streamed
// from the file. Throws as HashedRanges does, and fv::Refused for an
// algorithm it cannot compute.
fv::Bytes ImageDigest(const fv::Bytes &image, uint16_t algorithm);
// The digest in each algorithm, in one pass over the file.
std::vector<fv::Bytes> ImageDigests(const fv::Bytes &image,
                                    const std::vector<uint16_t> &algorithms);

enum class Verdict {
  kVerified,  // the signature is its signer's and covers this image's digest
  kDoesNotVerify,
  kNotChecked,  // nothing here can tell
};
const char *VerdictText(Verdict verdict);  // "verified", "does not verify", "not checked"

// One signature from the image's certificate table, checked as firmware
// checks it before it looks at who signed: the digest its content holds is
// this image's, its signed attributes hold the digest of that content, and
// their signature checks with the key of the certificate it carries for its
// signer. That certificate is chained to nothing: enrolment in db decides
// whether firmware trusts it.
struct ImageSignature {
  size_t offset = 0;  // of its WIN_CERTIFICATE entry, in the file
  fv::Bytes pkcs7;    // the PKCS#7 SignedData
  // The digest its content holds, with a TPM algorithm, or 0 for another
  // (digest_name says which).
  uint16_t digest_algorithm = 0;
  std::string digest_name;
  fv::Bytes digest;
  // The certificate it carries for its signer (DER; empty when it carries
  // none) and that certificate's subject, printable: anyone can write any
  // name into a certificate.
  fv::Bytes signer_certificate;
  std::string signer_subject;
  Verdict verdict = Verdict::kNotChecked;
  std::string why;  // what the verdict rests on
};

// Every signature in the certificate table, in order (none for an unsigned
// image), each with its verdict. Throws fv::Refused for an image
// ImageDigest refuses, or a malformed table or an entry that is no PKCS#7
// signature.
std::vector<ImageSignature> ImageSignatures(const fv::Bytes &image);

}  // namespace ferncliff::secureboot
