#include "tools/secureboot/SignatureList.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"

namespace ferncliff::secureboot {

const Guid kCertX509Guid = Guid::Parse("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
const Guid kCertSha256Guid = Guid::Parse("C1C41626-504C-4092-ACA9-41F936934328");

namespace {

struct X509Free {
  void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCertificate(const Bytes &der) {
  const unsigned char *p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, (long)der.size()));
  // d2i leaves p after what it parsed, so this also refuses bytes that trail the certificate.
  if (!certificate || p != der.data() + der.size()) {
    throw Refused("not a DER X.509 certificate (" + std::to_string(der.size()) + " bytes)");
  }
  return certificate;
}

std::string TypeName(const Guid &type) {
  if (type == kCertX509Guid) return "x509";
  if (type == kCertSha256Guid) return "sha256";
  return type.Text();
}

}  // namespace

std::vector<SignatureList> ParseSignatureLists(const Bytes &data) {
  std::vector<SignatureList> lists;
  size_t at = 0;
  while (at < data.size()) {
    auto refuse = [&](const std::string &what) {
      throw Refused("signature list " + std::to_string(lists.size()) + " at byte " +
                    std::to_string(at) + ": " + what);
    };
    if (data.size() - at < kSignatureListHeaderSize) refuse("truncated header");
    SignatureList list;
    list.type = Guid::At(&data[at]);
    uint32_t list_size = fv::Read32(&data[at + 16]);
    uint32_t header_size = fv::Read32(&data[at + 20]);
    uint32_t signature_size = fv::Read32(&data[at + 24]);
    if (list_size > data.size() - at) refuse("its size " + std::to_string(list_size) + " overruns");
    // Added in 64 bits so that a header_size near 4 GiB cannot wrap. Passing also means list_size
    // covers the fixed header, so body cannot underflow and at moves on with each list.
    if ((uint64_t)kSignatureListHeaderSize + header_size > list_size) {
      refuse("its header of " + std::to_string(header_size) + " bytes overruns");
    }
    // This also rules out zero, by which body is divided below.
    if (signature_size <= kSignatureOwnerSize) {
      refuse("signature size " + std::to_string(signature_size) + " leaves no room for data");
    }
    size_t body = list_size - kSignatureListHeaderSize - header_size;
    // Two SHA-256 entries of 16 + 32 bytes and no header give a list_size of 28 + 96 = 124 and a
    // body of 96, and 96 % 48 is 0. A whole number keeps each slice taken below within the list.
    if (body == 0 || body % signature_size != 0) {
      refuse(std::to_string(body) + " bytes are no whole number of " +
             std::to_string(signature_size) + "-byte signatures");
    }
    size_t p = at + kSignatureListHeaderSize;
    list.header.assign(data.begin() + (ptrdiff_t)p, data.begin() + (ptrdiff_t)(p + header_size));
    for (p += header_size; p < at + list_size; p += signature_size) {
      Signature signature;
      signature.owner = Guid::At(&data[p]);
      signature.data.assign(data.begin() + (ptrdiff_t)(p + kSignatureOwnerSize),
                            data.begin() + (ptrdiff_t)(p + signature_size));
      list.signatures.push_back(std::move(signature));
    }
    lists.push_back(std::move(list));
    at += list_size;
  }
  return lists;
}

Bytes SignatureListBytes(const SignatureList &list) {
  if (list.signatures.empty()) throw Refused("a signature list needs a signature");
  size_t signature_size = kSignatureOwnerSize + list.signatures[0].data.size();
  // The fixed header's sizes are filled in at the end, when the total is known: 28 + 48 = 76 for
  // one SHA-256 entry.
  Bytes out(kSignatureListHeaderSize);
  std::copy(list.type.bytes, list.type.bytes + 16, out.begin());
  out.insert(out.end(), list.header.begin(), list.header.end());
  for (const Signature &signature : list.signatures) {
    // The layout has a single signature size for the whole list, taken from the first entry.
    if (kSignatureOwnerSize + signature.data.size() != signature_size) {
      throw Refused("the signatures of one list must be of one size");
    }
    out.insert(out.end(), signature.owner.bytes, signature.owner.bytes + 16);
    out.insert(out.end(), signature.data.begin(), signature.data.end());
  }
  fv::Write32(&out[16], (uint32_t)out.size());
  fv::Write32(&out[20], (uint32_t)list.header.size());
  fv::Write32(&out[24], (uint32_t)signature_size);
  return out;
}

SignatureList X509List(const Bytes &certificate, const Guid &owner) {
  // Called only for its check: it throws unless the bytes are exactly one certificate.
  ParseCertificate(certificate);
  return {kCertX509Guid, {}, {{owner, certificate}}};
}

std::string CertificateSubject(const Bytes &certificate) {
  X509Ptr parsed = ParseCertificate(certificate);
  std::unique_ptr<BIO, int (*)(BIO *)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Written as UTF-8 and escaped by the rule every text from an input
  // follows, not by OpenSSL's own (bytes past ASCII as \XX, controls kept
  // as \1B): one form for a name whichever tool prints it.
  constexpr unsigned long kFlags =
      XN_FLAG_ONELINE & ~(unsigned long)(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_CTRL);
  X509_NAME_print_ex(out.get(), X509_get_subject_name(parsed.get()), 0, kFlags);
  char *text = nullptr;
  long size = BIO_get_mem_data(out.get(), &text);
  std::string printable;
  eventlog::AppendPrintable(printable, std::string_view(text, size > 0 ? (size_t)size : 0), false);
  return printable;
}

std::string SignatureListing(const std::vector<SignatureList> &lists, const std::string &indent) {
  std::string out;
  for (const SignatureList &list : lists) {
    for (const Signature &signature : list.signatures) {
      out += indent + TypeName(list.type) + " owner " + signature.owner.Text();
      if (list.type == kCertX509Guid) {
        std::string subject;
        try {
          subject = CertificateSubject(signature.data);
        } catch (const Refused &) {
          // One bad entry does not end the listing; its hash is still printed, as it is taken over
          // the raw bytes.
          subject = "(not a certificate)";
        }
        out += " " + subject + " sha256:" +
               eventlog::HexBytes(eventlog::Hash(eventlog::kAlgSha256, signature.data.data(),
                                                 signature.data.size()));
      } else {
        out += " " + eventlog::HexBytes(signature.data);
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace ferncliff::secureboot
