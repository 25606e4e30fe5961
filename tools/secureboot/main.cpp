// ferncliff-secureboot: OVMF variable stores and image digests.
//
//   ferncliff-secureboot list VARS
//   ferncliff-secureboot enroll-db VARS OUT CERTIFICATE [--owner GUID]
//   ferncliff-secureboot digest IMAGE
//
// Exit status 0 on success, 1 when a file cannot be read or written
// (standard output included), 2 for input this tool does not understand or
// refuses (the message says why). A signature that does not verify is
// reported, not refused.
#include <CLI/CLI.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"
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

// Messages carry file names and values from the input: printed escaped,
// line by line.
void PrintEscaped(const std::string &prefix, const std::string &text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out += prefix;
    eventlog::AppendPrintable(out, std::string_view(text).substr(at, end - at), false);
    out += "\n";
    at = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

int Say(const std::string &what, int status) {
  PrintEscaped("ferncliff-secureboot: ", what);
  return status;
}

// A full disk or a reader that went away is an error, not an empty result.
class WriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Write(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw WriteFailed(std::string("standard output: write failed: ") + std::strerror(errno));
  }
}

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

std::string DigestListing(const Bytes &image) {
  const std::vector<uint16_t> banks = {eventlog::kAlgSha1, eventlog::kAlgSha256,
                                       eventlog::kAlgSha384, eventlog::kAlgSha512};
  const std::vector<Bytes> digests = ImageDigests(image, banks);
  std::string out;
  for (size_t i = 0; i < banks.size(); i++) {
    out += "image digest " + eventlog::BankName(banks[i]) + ":" + eventlog::HexBytes(digests[i]) +
           "\n";
  }
  std::vector<ImageSignature> signatures = ImageSignatures(image);
  if (signatures.empty()) out += "unsigned\n";
  for (const ImageSignature &signature : signatures) {
    out += "signature at byte " + std::to_string(signature.offset) + ": " +
           VerdictText(signature.verdict) + ": " + signature.why + "\n";
    if (signature.signer_certificate.empty()) continue;
    // Its name is whatever its maker wrote: no authority until db holds it
    // or a certificate that issued it.
    out += "    the certificate it carries for its signer: subject \"";
    eventlog::AppendPrintable(out, signature.signer_subject, true);
    out +=
        "\", sha256:" +
        eventlog::HexBytes(eventlog::Hash(eventlog::kAlgSha256, signature.signer_certificate.data(),
                                          signature.signer_certificate.size())) +
        ", chained to no trust anchor here (db decides whether firmware accepts it)\n";
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Lists and enrols into OVMF variable stores; prints the digest firmware measures of an "
      "image."};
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
  // A closed pipe is then a write error to report, not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    std::ostringstream out, err;
    int code = app.exit(error, out, err);
    try {
      Write(out.str());
    } catch (const WriteFailed &failed) {
      return Say(failed.what(), kExitIo);
    }
    PrintEscaped("", err.str());
    return code == 0 ? 0 : kExitRefused;
  }
  if (app.get_subcommands().empty()) {
    return Say("a subcommand is required: list, enroll-db or digest (see --help)", kExitRefused);
  }
  try {
    if (*list) {
      Write(VariableStore::Open(ReadAll(vars)).Listing());
    } else if (*enroll) {
      ferncliff::OutputSet outputs;  // checked before anything is read
      outputs.Add("OUT", out);
      Guid owner_guid = Guid::Parse(owner);
      VariableStore store = VariableStore::Open(ReadAll(vars));
      Bytes der = CertificateDer(ReadAll(certificate));
      bool added = EnrollInDb(store, der, owner_guid);
      outputs.WriteAll({std::string(store.file().begin(), store.file().end())});
      Say(eventlog::Quoted(CertificateSubject(der)) +
              (added ? " added to db; " : " is in db already; ") +
              std::to_string(store.FreeSpace()) + " bytes left free in the store",
          0);
    } else {
      Write(DigestListing(ReadAll(image)));
    }
    return 0;
  } catch (const Refused &refused) {
    return Say(refused.what(), kExitRefused);
  } catch (const ferncliff::fv::InputError &error) {
    return Say(error.what(), kExitIo);
  } catch (const ferncliff::OutputArgumentError &error) {
    return Say(error.what(), kExitRefused);
  } catch (const ferncliff::OutputError &error) {
    return Say(error.what(), kExitIo);
  } catch (const WriteFailed &failed) {
    return Say(failed.what(), kExitIo);
  } catch (const std::bad_alloc &) {
    return Say("out of memory", kExitIo);
  } catch (const std::exception &error) {
    return Say(error.what(), kExitIo);  // OpenSSL failing within
  }
}
