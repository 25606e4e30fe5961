// The structures a real TPM (swtpm) writes through tpm2-tools, read as a
// verifier elsewhere reads them: the attestation key's name is the one
// the TPM computed, the quote's fields and PCR digest are what was asked
// and what the TPM holds, signatures of every scheme verify and stop
// verifying when a byte changes, a key the TPM would sign anything with is
// no attestation key, every cut or lengthened structure is refused, and
// the EK certificate chains to its CA only.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "attest/Certificate.h"
#include "attest/Quote.h"
#include "eventlog/PcrValues.h"
#include "tests/support/Command.h"
#include "tests/support/TpmQuotes.h"

namespace {

using attest::Bytes;
using ::testing::HasSubstr;

#define SKIP_WITHOUT_TPM()                                                                \
  std::string missing_tool;                                                               \
  if (!test::TpmQuotes::Available(&missing_tool)) {                                       \
    if (test::InCi()) FAIL() << "CI lacks " << missing_tool << " (scripts/setup)";        \
    GTEST_SKIP() << missing_tool << " is not installed (swtpm, swtpm-tools, tpm2-tools)"; \
  }

struct KeyCase {
  const char *name;
  const char *kind, *scheme, *hash;
  const char *description;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, QuoteReadsAndVerifiesAsTheTpmMadeIt) {
  SKIP_WITHOUT_TPM();
  const KeyCase &c = GetParam();
  test::TpmQuotes tpm;
  tpm.Tool(
      {"tpm2_pcrextend", "2:sha256=" + std::string(64, 'a') + ",sha384=" + std::string(96, 'b')});
  tpm.MakeAk("ak", c.kind, c.scheme, c.hash);
  tpm.Quote("ak", "sha384:0,2,7+sha256:0,1,2,3,4,5,6,7", "c0ffee", "quote", c.hash, c.scheme);
  tpm.ReadPcrs("pcrs.yaml");

  const attest::PublicKey key = attest::ReadPublicKey(tpm.Bytes("ak.pub"));
  EXPECT_TRUE(key.from_tpm);
  EXPECT_EQ(key.Description(), c.description);
  EXPECT_EQ(key.name, tpm.Bytes("ak.name"));  // as the TPM named it
  EXPECT_EQ(attest::AttestationKeyProblem(key), "");
  const attest::PublicKey pem = attest::ReadPublicKey(tpm.Bytes("ak.pem"));
  EXPECT_FALSE(pem.from_tpm);
  EXPECT_EQ(pem.der, key.der);
  EXPECT_EQ(pem.Description(), c.description);

  const Bytes message = tpm.Bytes("quote.msg");
  const attest::Attest quote = attest::ParseAttest(message);
  EXPECT_EQ(quote.magic, 0xFF544347u);
  EXPECT_EQ(quote.type, 0x8018);
  EXPECT_EQ(quote.extra_data, (Bytes{0xC0, 0xFF, 0xEE}));
  ASSERT_EQ(quote.selections.size(), 2u);
  EXPECT_EQ(quote.selections[0].hash, eventlog::kAlgSha384);
  EXPECT_EQ(quote.selections[0].pcrs.to_string().substr(256 - 8), "10000101");
  EXPECT_EQ(quote.selections[1].hash, eventlog::kAlgSha256);
  EXPECT_EQ(quote.selections[1].pcrs.count(), 8u);
  const attest::Signature signature = attest::ParseSignature(tpm.Bytes("quote.sig"));
  EXPECT_EQ(attest::SchemeName(signature.scheme), c.scheme);
  EXPECT_EQ(eventlog::BankName(signature.hash), c.hash);
  // The digest over the TPM's own values, in the selection's order.
  const eventlog::PcrValues values = eventlog::ParsePcrValues(tpm.Read("pcrs.yaml"));
  const Bytes digest = attest::PcrDigest(
      signature.hash, quote.selections,
      [&values](uint16_t bank, unsigned pcr) { return &values.at(bank).at(pcr); });
  EXPECT_EQ(digest, quote.pcr_digest);

  EXPECT_EQ(attest::VerifySignature(key, signature, message), "");
  EXPECT_EQ(attest::VerifySignature(pem, signature, message), "");
  Bytes changed = message;
  changed[changed.size() - 1] ^= 1;
  EXPECT_THAT(attest::VerifySignature(key, signature, changed), HasSubstr("does not verify"));
  attest::Signature forged = signature;
  (forged.rsa.empty() ? forged.s : forged.rsa)[4] ^= 1;
  EXPECT_THAT(attest::VerifySignature(key, forged, message), HasSubstr("does not verify"));
  tpm.MakeAk("other", c.kind, c.scheme, c.hash);
  EXPECT_THAT(
      attest::VerifySignature(attest::ReadPublicKey(tpm.Bytes("other.pub")), signature, message),
      HasSubstr("does not verify"));
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, Keys,
    ::testing::Values(KeyCase{"RsassaSha256", "rsa", "rsassa", "sha256", "RSA 2048"},
                      KeyCase{"RsapssSha384", "rsa", "rsapss", "sha384", "RSA 2048"},
                      KeyCase{"EcdsaP256Sha256", "ecc", "ecdsa", "sha256", "ECC NIST P-256"},
                      KeyCase{"EcdsaP384Sha384", "ecc384", "ecdsa", "sha384", "ECC NIST P-384"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TpmStructures, EveryCutOrLengthenedOneIsRefused) {
  SKIP_WITHOUT_TPM();
  test::TpmQuotes tpm;
  tpm.MakeAk("ak");
  tpm.Quote("ak", "sha256:0,1,2,3,4,5,6,7", "01", "quote");
  struct Reader {
    const char *file;
    void (*read)(const Bytes &);
  };
  const Reader readers[] = {
      {"quote.msg", [](const Bytes &b) { attest::ParseAttest(b); }},
      {"quote.sig", [](const Bytes &b) { attest::ParseSignature(b); }},
      {"ak.pub", [](const Bytes &b) { attest::ReadPublicKey(b); }},
  };
  for (const Reader &reader : readers) {
    const Bytes whole = tpm.Bytes(reader.file);
    ASSERT_FALSE(whole.empty());
    EXPECT_NO_THROW(reader.read(whole)) << reader.file;
    for (size_t size = 0; size < whole.size(); size++) {
      EXPECT_THROW(reader.read(Bytes(whole.begin(), whole.begin() + (ptrdiff_t)size)),
                   attest::FormatError)
          << reader.file << " cut to " << size << " bytes";
    }
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_THROW(reader.read(longer), attest::FormatError) << reader.file;
  }
}

TEST(TpmStructures, AKeyTheTpmSignsAnythingWithIsNoAttestationKey) {
  SKIP_WITHOUT_TPM();
  test::TpmQuotes tpm;
  tpm.MakeUnrestrictedKey("key");
  const attest::PublicKey key = attest::ReadPublicKey(tpm.Bytes("key.pub"));
  EXPECT_EQ(attest::AttestationKeyProblem(key),
            "the key is not restricted: only a restricted signing key that never leaves its TPM "
            "signs nothing but what the TPM made");
  // Its quote is a real one: only the key's kind gives it away.
  tpm.Quote("key", "sha256:0,1,2,3,4,5,6,7", "01", "quote");
  EXPECT_EQ(attest::VerifySignature(key, attest::ParseSignature(tpm.Bytes("quote.sig")),
                                    tpm.Bytes("quote.msg")),
            "");
}

TEST(EkCertificate, ChainsToItsOwnCaOnly) {
  SKIP_WITHOUT_TPM();
  test::TpmQuotes tpm, other;
  const Bytes certificate = tpm.Bytes("ek-cert.der");
  const attest::CertificateCheck good =
      attest::CheckCertificateChain(certificate, tpm.Bytes("ca.pem"));
  EXPECT_TRUE(good.verified) << good.problem;
  EXPECT_EQ(good.anchor, "CN = swtpm-localca-rootca");
  EXPECT_EQ(good.issuer, "CN = swtpm-localca");
  // The certified key is the TPM's EK.
  const attest::PublicKey ek = attest::ReadPublicKey(tpm.Bytes("ek.pub"));
  EXPECT_EQ(good.public_key, ek.der);

  const attest::CertificateCheck foreign =
      attest::CheckCertificateChain(certificate, other.Bytes("ca.pem"));
  EXPECT_FALSE(foreign.verified);
  EXPECT_THAT(foreign.problem, HasSubstr("the chain does not verify"));
  const attest::CertificateCheck issuer_only =
      attest::CheckCertificateChain(certificate, tpm.Bytes("ca/issuercert.pem"));
  EXPECT_FALSE(issuer_only.verified);
  EXPECT_THAT(issuer_only.problem, HasSubstr("no certificate that signs itself"));
  // 2000-01-01: before the certificate was made.
  const attest::CertificateCheck early =
      attest::CheckCertificateChain(certificate, tpm.Bytes("ca.pem"), 946684800);
  EXPECT_FALSE(early.verified);
  EXPECT_THAT(early.problem, HasSubstr("not yet valid"));
  EXPECT_THROW(attest::CheckCertificateChain(Bytes(100, 0x30), tpm.Bytes("ca.pem")),
               std::runtime_error);
}

}  // namespace
