#include "attest/Certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace attest {

namespace {

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

bool LooksPem(const std::vector<uint8_t> &bytes) {
  static constexpr char kPem[] = "-----BEGIN";
  return std::search(bytes.begin(), bytes.end(), kPem, kPem + sizeof kPem - 1) != bytes.end();
}

std::vector<Cert> ReadCertificates(const std::vector<uint8_t> &bytes, const char *what) {
  std::vector<Cert> certificates;
  if (LooksPem(bytes)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), (int)bytes.size()),
                                                  BIO_free);
    while (bio) {
      X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (x == nullptr) break;
      certificates.emplace_back(x);
    }
    ERR_clear_error();  // the end of the file reads as an error
  } else {
    const unsigned char *p = bytes.data();
    X509 *x = d2i_X509(nullptr, &p, (long)bytes.size());
    if (x != nullptr) certificates.emplace_back(x);
  }
  if (certificates.empty()) {
    throw std::runtime_error(std::string(what) + ": no X.509 certificate (DER or PEM)");
  }
  return certificates;
}

std::string NameText(const X509_NAME *name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, (size_t)size);
}

bool SignsItself(X509 *x) { return X509_check_issued(x, x) == X509_V_OK; }

}  // namespace

CertificateCheck CheckCertificateChain(const std::vector<uint8_t> &certificate,
                                       const std::vector<uint8_t> &ca_file, int64_t at) {
  std::vector<Cert> leaf = ReadCertificates(certificate, "the EK certificate");
  std::vector<Cert> cas = ReadCertificates(ca_file, "the CA file");
  CertificateCheck check;
  X509 *x = leaf[0].get();
  check.subject = NameText(X509_get_subject_name(x));
  check.issuer = NameText(X509_get_issuer_name(x));
  unsigned char *der = nullptr;
  const int size = i2d_X509(x, &der);
  if (size > 0) check.der.assign(der, der + size);
  OPENSSL_free(der);
  der = nullptr;
  const int key_size = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  if (key_size > 0) check.public_key.assign(der, der + key_size);
  OPENSSL_free(der);

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!store || !untrusted) throw std::runtime_error("out of memory");
  size_t anchors = 0;
  for (Cert &ca : cas) {
    if (SignsItself(ca.get())) {
      X509_STORE_add_cert(store.get(), ca.get());
      anchors++;
    } else {
      sk_X509_push(untrusted.get(), ca.get());
    }
  }
  // What the certificate file carries besides the first is chain too.
  for (size_t i = 1; i < leaf.size(); i++) sk_X509_push(untrusted.get(), leaf[i].get());
  if (anchors == 0) {
    check.problem = "the CA file holds no certificate that signs itself, so nothing to trust";
    return check;
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  if (!context || !X509_STORE_CTX_init(context.get(), store.get(), x, untrusted.get())) {
    throw std::runtime_error("out of memory");
  }
  if (at != 0) X509_STORE_CTX_set_time(context.get(), 0, (time_t)at);
  if (X509_verify_cert(context.get()) == 1) {
    check.verified = true;
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(context.get());
    if (chain && sk_X509_num(chain) > 0) {
      check.anchor = NameText(X509_get_subject_name(sk_X509_value(chain, sk_X509_num(chain) - 1)));
    }
  } else {
    const int error = X509_STORE_CTX_get_error(context.get());
    check.problem = std::string("the chain does not verify: ") +
                    X509_verify_cert_error_string(error) + " (at depth " +
                    std::to_string(X509_STORE_CTX_get_error_depth(context.get())) + ")";
  }
  ERR_clear_error();
  return check;
}

}  // namespace attest
