// An endorsement key's certificate checked against the CA its maker
// publishes: the chain from the certificate to a certificate of the CA
// file, with OpenSSL. Whether the EK it names is the TPM's is another
// matter: a credential made for that EK, which only its TPM can activate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace attest {

struct CertificateCheck {
  bool verified = false;
  std::string problem;              // why it does not verify; "" when it does
  std::string subject, issuer;      // one line each, as OpenSSL prints names
  std::string anchor;               // the CA certificate the chain ends at
  std::vector<uint8_t> der;         // the certificate
  std::vector<uint8_t> public_key;  // its SubjectPublicKeyInfo
};

// Checks `certificate` (DER or PEM) against `ca_file` (PEM with one or
// more certificates, or one DER certificate): those that sign themselves
// are trusted, the others only carry the chain to them. Validity dates are
// checked at the time given (seconds since 1970; 0: now). Throws
// std::runtime_error for a certificate or CA file that cannot be read.
CertificateCheck CheckCertificateChain(const std::vector<uint8_t> &certificate,
                                       const std::vector<uint8_t> &ca_file, int64_t at = 0);

}  // namespace attest
