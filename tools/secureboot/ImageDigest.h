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

// The digest with a TPM algorithm (eventlog::kAlgSha256, ...). Throws
// fv::Refused for an image that is no PE32+ image or whose sections or
// certificate table lie outside the file.
fv::Bytes ImageDigest(const fv::Bytes &image, uint16_t algorithm);

// One signature from the image's certificate table and the image digest it
// signs.
struct ImageSignature {
  size_t offset = 0;  // of its WIN_CERTIFICATE entry, in the file
  fv::Bytes pkcs7;    // the PKCS#7 SignedData
  uint16_t digest_algorithm = 0;
  fv::Bytes digest;
  std::string signer;  // the subject of the certificate that signed it
};

// Every Authenticode signature in the certificate table, in order (none for
// an unsigned image). Throws fv::Refused for a malformed table or a
// signature that is not Authenticode's PKCS#7.
std::vector<ImageSignature> ImageSignatures(const fv::Bytes &image);

}  // namespace ferncliff::secureboot
