// Signature lists, the data of PK, KEK, db and dbx: each list is a type
// GUID, its own size, a header size and one signature size, the header, and
// signatures of that size (an owner GUID and the signature's bytes).
#pragma once

#include <string>
#include <vector>

#include "tools/fv/Ffs.h"

namespace ferncliff::secureboot {

using fv::Bytes;
using fv::Guid;
using fv::Refused;

extern const Guid kCertX509Guid;    // a DER certificate
extern const Guid kCertSha256Guid;  // an image's SHA-256 digest

inline constexpr size_t kSignatureListHeaderSize = 28;
inline constexpr size_t kSignatureOwnerSize = 16;

struct Signature {
  Guid owner;
  Bytes data;
  bool operator==(const Signature &other) const {
    return owner == other.owner && data == other.data;
  }
};

struct SignatureList {
  Guid type;
  Bytes header;
  std::vector<Signature> signatures;  // all of one size
};

// Every list in `data`, in order. Throws Refused naming the list and
// byte where the sizes do not add up.
std::vector<SignatureList> ParseSignatureLists(const Bytes &data);
// The list's bytes. Throws Refused for signatures of unequal sizes.
Bytes SignatureListBytes(const SignatureList &list);
// A list of one certificate.
SignatureList X509List(const Bytes &certificate, const Guid &owner);

// One line per signature: its type, owner and, for a certificate, its
// subject and SHA-256 fingerprint; for a digest, the digest.
std::string SignatureListing(const std::vector<SignatureList> &lists, const std::string &indent);
// The subject of a DER certificate ("CN = ..., O = ..."), printable (see
// eventlog::AppendPrintable); throws Refused when it does not parse.
std::string CertificateSubject(const Bytes &certificate);

}  // namespace ferncliff::secureboot
