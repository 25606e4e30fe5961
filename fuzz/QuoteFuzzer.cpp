// Hostile quote files: the TPMS_ATTEST, TPMT_SIGNATURE and attestation-key
// readers, and the signature check and PCR digest over what they read,
// must stop cleanly (a FormatError at most), whatever the bytes. The first
// byte chooses the reader; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "attest/Quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const attest::Bytes file(data + 1, data + size);
  static const attest::Bytes kZeros(64, 0);
  try {
    switch (data[0] % 3) {
      case 0: {
        const attest::Attest attest = attest::ParseAttest(file);
        attest::PcrDigest(0x000B, attest.selections, [](uint16_t, unsigned) { return &kZeros; });
        break;
      }
      case 1:
        attest::ParseSignature(file);
        break;
      case 2: {
        const attest::PublicKey key = attest::ReadPublicKey(file);
        attest::AttestationKeyProblem(key);
        attest::PublicKeyPem(key);
        for (uint16_t scheme :
             {attest::kTpmAlgRsassa, attest::kTpmAlgRsapss, attest::kTpmAlgEcdsa}) {
          attest::Signature signature;
          signature.scheme = scheme;
          signature.hash = 0x000B;
          signature.rsa = signature.r = signature.s =
              attest::Bytes(file.begin(), file.begin() + file.size() / 2);
          attest::VerifySignature(key, signature, file);
        }
        break;
      }
    }
  } catch (const attest::FormatError &) {
  }
  return 0;
}
