#include "tools/secureboot/TestKey.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "tools/process/Process.h"

namespace ferncliff::secureboot {
namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidBefore = 60 * 60;          // an hour back, for a guest clock behind
constexpr long kValidFor = 30L * 24 * 60 * 60;  // 30 days
constexpr size_t kSerialBytes = 16;

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
void FreeBio(BIO *bio) { BIO_free_all(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

[[noreturn]] void OpenSslFailed(const std::string &what) {
  char reason[256] = "unknown error";
  unsigned long error = ERR_get_error();
  if (error) ERR_error_string_n(error, reason, sizeof(reason));
  ERR_clear_error();
  throw std::runtime_error("OpenSSL could not " + what + ": " + reason);
}

void CheckPrivateFolder(const std::string &folder) {
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0) {
    throw std::runtime_error(folder + ": " + process::Errno(errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error(folder + " is not a private folder of this user's (mode 0700): " +
                             "a signing key goes nowhere else");
  }
}

// A new file only this user can read, never one that exists or a link.
BioPtr CreateFile(const std::string &path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(path + " cannot be created: " + process::Errno(errno));
  BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    close(fd);
    OpenSslFailed("open " + path);
  }
  return bio;
}

void AddExtension(X509 *certificate, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension || !X509_add_ext(certificate, extension, -1)) {
    X509_EXTENSION_free(extension);
    OpenSslFailed(std::string("add the extension ") + value);
  }
  X509_EXTENSION_free(extension);
}

}  // namespace

TestKey MakeTestKey(const std::string &folder, const std::string &common_name) {
  CheckPrivateFolder(folder);
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) OpenSslFailed("make an RSA key");

  X509Ptr certificate(X509_new());
  unsigned char serial[kSerialBytes];
  if (!certificate || RAND_bytes(serial, sizeof(serial)) != 1) OpenSslFailed("start a certificate");
  serial[0] = (unsigned char)((serial[0] & 0x7F) | 0x40);  // positive, full length
  BignumPtr number(BN_bin2bn(serial, sizeof(serial), nullptr));
  X509_NAME *name = X509_get_subject_name(certificate.get());
  if (!number || !X509_set_version(certificate.get(), 2) ||
      !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kValidBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidFor) ||
      !X509_set_pubkey(certificate.get(), key.get()) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  (const unsigned char *)common_name.c_str(), -1, -1, 0) ||
      !X509_set_issuer_name(certificate.get(), name)) {
    OpenSslFailed("fill in the certificate");
  }
  AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(certificate.get(), NID_ext_key_usage, "codeSigning");
  AddExtension(certificate.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(certificate.get(), key.get(), EVP_sha256())) OpenSslFailed("sign the certificate");

  TestKey made;
  made.key_file = folder + "/key.pem";
  made.certificate_file = folder + "/certificate.pem";
  {
    BioPtr out = CreateFile(made.key_file, 0600);
    if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        BIO_flush(out.get()) != 1) {
      OpenSslFailed("write " + made.key_file);
    }
  }
  {
    BioPtr out = CreateFile(made.certificate_file, 0644);
    if (!PEM_write_bio_X509(out.get(), certificate.get()) || BIO_flush(out.get()) != 1) {
      OpenSslFailed("write " + made.certificate_file);
    }
  }
  unsigned char *der = nullptr;
  int size = i2d_X509(certificate.get(), &der);
  if (size <= 0) OpenSslFailed("encode the certificate");
  made.certificate.assign(der, der + size);
  OPENSSL_free(der);
  made.subject = "CN=" + common_name;
  return made;
}

void SignImage(const std::string &sbsign, const TestKey &key, const std::string &image,
               const std::string &signed_image, const std::string &scratch,
               std::chrono::seconds limit, const std::atomic<bool> *stop) {
  std::filesystem::remove(signed_image);
  process::Result result = process::Run(sbsign,
                                        {sbsign, "--key", key.key_file, "--cert",
                                         key.certificate_file, "--output", signed_image, image},
                                        limit, scratch, stop);
  if (result.stopped) throw fv::Stopped();
  if (!result.ok() || !std::filesystem::is_regular_file(signed_image)) {
    throw std::runtime_error(
        "sbsign " +
        (result.finished ? process::ExitText(result.status)
                         : "did not finish within " + std::to_string(limit.count()) + " s") +
        " signing " + image + ": " + result.output);
  }
}

}  // namespace ferncliff::secureboot
