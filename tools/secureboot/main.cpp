// ferncliff-secureboot: OVMF variable stores and image digests.
//
//   ferncliff-secureboot list VARS
//   ferncliff-secureboot enroll-db VARS OUT CERTIFICATE [--owner GUID]
//   ferncliff-secureboot digest IMAGE
//
// Exit status 0 on success, 1 when a file cannot be read or written, 2 for
// input this tool does not understand or refuses (the message says why).
#include <CLI/CLI.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>

#include "eventlog/Algorithms.h"
#include "tools/fv/Input.h"
#include "tools/outputs/Outputs.h"
#include "tools/secureboot/ImageDigest.h"
#include "tools/secureboot/SignatureList.h"
#include "tools/secureboot/TestKey.h"
#include "tools/secureboot/VariableStore.h"

namespace {

using namespace ferncliff::secureboot;

constexpr int kExitIo = 1;
constexpr int kExitRefused = 2;
// Larger than any flash part, and than any image firmware loads.
constexpr size_t kInputLimit = 256u << 20;

Bytes ReadAll(const std::string &path) { return ferncliff::fv::ReadInput(path, kInputLimit); }

// A certificate file as DER, from DER or PEM.
Bytes CertificateDer(const Bytes &file) {
  static const std::string kPem = "-----BEGIN";
  if (file.size() < kPem.size() || std::string(file.begin(), file.begin() + 10) != kPem) {
    return file;
  }
  // The BIO reads straight from the file's bytes without copying them, so file has to outlive it.
  // The unique_ptr frees the BIO even when the throw below leaves the function.
  std::unique_ptr<BIO, int (*)(BIO *)> in(BIO_new_mem_buf(file.data(), (int)file.size()), BIO_free);
  // Only the first certificate in the PEM text is read; later ones in a bundle are ignored.
  X509 *certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  if (!certificate) throw Refused("the PEM file holds no certificate");
  // The null start value makes i2d_X509 allocate the buffer itself. That buffer is separate from
  // the certificate, which can therefore be freed before the bytes are copied out, and it needs
  // its own OPENSSL_free.
  unsigned char *der = nullptr;
  int size = i2d_X509(certificate, &der);
  X509_free(certificate);
  // A negative size signals an encoding failure and gives an empty result.
  Bytes out(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  return out;
}

// Builds the whole text before returning it, so a refusal part way through leaves nothing half
// printed on standard output.
std::string DigestListing(const Bytes &image) {
  std::string out;
  for (uint16_t bank :
       {eventlog::kAlgSha1, eventlog::kAlgSha256, eventlog::kAlgSha384, eventlog::kAlgSha512}) {
    out += "image digest " + eventlog::BankName(bank) + ":" +
           eventlog::HexBytes(ImageDigest(image, bank)) + "\n";
  }
  std::vector<ImageSignature> signatures = ImageSignatures(image);
  if (signatures.empty()) out += "unsigned\n";
  for (const ImageSignature &signature : signatures) {
    // Algorithm 0 is tested first so that ImageDigest is not called with it; such a signature is
    // reported as not matching. Otherwise the digest is recomputed with the signature's own
    // algorithm, which need not be one of the four banks listed above. Only digests are compared
    // here.
    bool matches = signature.digest_algorithm != 0 &&
                   signature.digest == ImageDigest(image, signature.digest_algorithm);
    out += "signature at byte " + std::to_string(signature.offset) + " by " + signature.signer +
           ": signs " + eventlog::BankName(signature.digest_algorithm) + ":" +
           eventlog::HexBytes(signature.digest) +
           (matches ? " (the image's digest)" : " (NOT the image's digest)") + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Lists and enrols into OVMF variable stores; prints the digest firmware measures of an "
      "image."};
  // Zero subcommands are let through so that the check after parsing can print its own message.
  // The maximum of one lets list and enroll-db share the variable vars.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("ferncliff-secureboot ") + FERNCLIFF_VERSION);
  std::string vars, out, certificate, image, owner = kTestKeyOwner;
  CLI::App *list = app.add_subcommand("list", "the store's variables and db's signature lists");
  list->add_option("vars", vars, "variable store file (OVMF_VARS*.fd)")->required();
  CLI::App *enroll =
      app.add_subcommand("enroll-db", "writes a copy of the store with a certificate added to db");
  enroll->add_option("vars", vars, "variable store file with enrolled keys")->required();
  enroll->add_option("out", out, "file for the new store")->required();
  enroll->add_option("certificate", certificate, "X.509 certificate, DER or PEM")->required();
  enroll->add_option("--owner", owner, "the signature owner GUID recorded with it");
  CLI::App *digest = app.add_subcommand("digest", "the image's digest and its signatures");
  digest->add_option("image", image, "PE32+ image")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // Help and version requests also arrive as ParseError, with code 0. Other codes are folded
    // into 2: a missing required argument, for example, is 106 in CLI11.
    int code = app.exit(error);
    return code == 0 ? 0 : kExitRefused;
  }
  if (app.get_subcommands().empty()) {
    std::cerr << "ferncliff-secureboot: a subcommand is required: list, enroll-db or digest (see "
                 "--help)\n";
    return kExitRefused;
  }
  try {
    if (*list) {
      std::cout << VariableStore::Open(ReadAll(vars)).Listing();
    } else if (*enroll) {
      // The GUID is parsed before the reads too, so a malformed owner is reported without touching
      // the input files.
      ferncliff::OutputSet outputs;  // checked before anything is read
      outputs.Add("OUT", out);
      Guid owner_guid = Guid::Parse(owner);
      VariableStore store = VariableStore::Open(ReadAll(vars));
      Bytes der = CertificateDer(ReadAll(certificate));
      bool added = EnrollInDb(store, der, owner_guid);
      // OUT is written even when the certificate was already in db, so a successful run leaves a
      // store there either way. The single string pairs with the single Add above.
      outputs.WriteAll({std::string(store.file().begin(), store.file().end())});
      // The report goes to standard error and follows the write, so it appears only once WriteAll
      // has returned without throwing.
      std::cerr << "ferncliff-secureboot: " << CertificateSubject(der)
                << (added ? " added to db; " : " is in db already; ") << store.FreeSpace()
                << " bytes left free in the store\n";
    } else {
      std::cout << DigestListing(ReadAll(image));
    }
    return 0;
  } catch (const Refused &refused) {
    std::cerr << "ferncliff-secureboot: " << refused.what() << "\n";
    return kExitRefused;
  } catch (const ferncliff::fv::InputError &error) {
    std::cerr << "ferncliff-secureboot: " << error.what() << "\n";
    return kExitIo;
  } catch (const ferncliff::OutputArgumentError &error) {
    std::cerr << "ferncliff-secureboot: " << error.what() << "\n";
    return kExitRefused;
  } catch (const ferncliff::OutputError &error) {
    std::cerr << "ferncliff-secureboot: " << error.what() << "\n";
    return kExitIo;
  } catch (const std::bad_alloc &) {
    std::cerr << "ferncliff-secureboot: out of memory\n";
    return kExitIo;
  }
}
