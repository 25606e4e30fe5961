// A signing key made for one run and thrown away with its folder: an RSA
// 2048 key and a self-signed code-signing certificate, written into the
// run's private folder for sbsign; and images signed with it.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tools/fv/Ffs.h"

namespace ferncliff::secureboot {

// The signature owner recorded with a certificate the project enrols.
inline constexpr const char *kTestKeyOwner = "5A6E0B1D-7C2F-4F43-9E7B-46C1A9D3F0E2";

struct TestKey {
  std::string key_file;          // PEM, mode 0600
  std::string certificate_file;  // PEM
  fv::Bytes certificate;         // DER, as db holds it
  std::string subject;
};

// Makes a fresh key and certificate with this common name into `folder`
// (key.pem, certificate.pem). Throws std::runtime_error when the folder is
// not a folder of this user's that only this user can enter, when either
// file exists already, or when OpenSSL fails.
TestKey MakeTestKey(const std::string &folder, const std::string &common_name);

// Writes `image` signed with the key to `signed_image` (an image that is
// signed already gets a further signature). `sbsign` is the program's path;
// `scratch` a folder for its output. Throws std::runtime_error with
// sbsign's words when it fails or outlasts `limit`, and Stopped (fv/Ffs.h)
// when `stop` is set meanwhile (sbsign is ended at once).
void SignImage(const std::string &sbsign, const TestKey &key, const std::string &image,
               const std::string &signed_image, const std::string &scratch,
               std::chrono::seconds limit = std::chrono::seconds(60),
               const std::atomic<bool> *stop = nullptr);

}  // namespace ferncliff::secureboot
