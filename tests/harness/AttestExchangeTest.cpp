// The host's side of `ferncliff-qemu --attest`, held against a real TPM
// (swtpm with an EK certificate from a CA of its own) that tpm2-tools drive
// as the guest's agent drives its TPM: the credential is made for the AK
// the agent sent, and the nonce is chosen only once the credential's secret
// came back. A certificate of another CA, an EK that is not the
// certificate's key, an AK that is no attestation key, a wrong or missing
// secret and a broken exchange end it without a nonce, and the checks say
// why.
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"
#include "tests/support/Command.h"
#include "tests/support/TpmQuotes.h"
#include "tools/ferncliff-qemu/Attest.h"
#include "tools/process/Process.h"

namespace {

namespace fs = std::filesystem;
using ferncliff::qemu::Attestation;
using ferncliff::qemu::AttestSetup;
using Bytes = std::vector<uint8_t>;

constexpr const char *kSelection = "sha256:0,1,2,3,4,5,6,7+sha384:0,1,2,3,4,5,6,7";
constexpr const char *kEnded = "attestation: the exchange with the guest's agent went through";

std::string Base64(const Bytes &bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(
      (size_t)EVP_EncodeBlock((unsigned char *)text.data(), bytes.data(), (int)bytes.size()));
  return text;
}

class AttestExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!test::TpmQuotes::Available(&missing)) {
      if (test::InCi()) FAIL() << "CI lacks " << missing;
      GTEST_SKIP() << missing << " is missing";
    }
    tpm_ = std::make_unique<test::TpmQuotes>();
    tpm_->MakeAk("ak");
  }

  std::string Folder() const { return tpm_->Path("exchange"); }

  // The host's side, its agent begun.
  std::unique_ptr<Attestation> Start(const std::string &ca_file = "") {
    AttestSetup setup;
    setup.folder = Folder();
    setup.ca_file = ca_file.empty() ? tpm_->Path("ca.pem") : ca_file;
    setup.makecredential = ferncliff::process::FindProgram("tpm2_makecredential");
    setup.banks = {eventlog::kAlgSha256, eventlog::kAlgSha384};
    auto attestation =
        std::make_unique<Attestation>(setup, [this](const std::string &line) { said_ += line; });
    EXPECT_EQ(attestation->Hear("begin", 1), "");
    return attestation;
  }

  // A file as the agent sends it: announced, in base64 lines, ended. The
  // host's answers.
  std::string Send(Attestation &a, const std::string &name, const Bytes &bytes, double at = 2) {
    std::string answers = a.Hear("file " + name + " " + std::to_string(bytes.size()), at);
    const std::string text = Base64(bytes);
    for (size_t i = 0; i < text.size(); i += 76)
      answers += a.Hear("data " + text.substr(i, 76), at);
    return answers + a.Hear("done " + name, at);
  }

  // The agent's keys, then "keys"; `ek` and `ak` name the TPM's files sent
  // as ek.pub and ak.pub.
  std::string Keys(Attestation &a, const std::string &ek = "ek.pub",
                   const std::string &ak = "ak.pub") {
    return Send(a, "ek.pub", tpm_->Bytes(ek)) + Send(a, "ek-cert.der", tpm_->Bytes("ek-cert.der")) +
           Send(a, "ak.pub", tpm_->Bytes(ak)) + a.Hear("keys", 2);
  }

  // Activates the host's credential in the TPM, as the agent does under
  // the EK's policy; the secret it gives.
  Bytes Activate() {
    const std::string session = tpm_->Path("session.ctx");
    tpm_->Tool({"tpm2_startauthsession", "--policy-session", "-S", session});
    tpm_->Tool({"tpm2_policysecret", "-S", session, "-c", "e"});
    tpm_->Tool({"tpm2_activatecredential", "-c", tpm_->Path("ak.ctx"), "-C", tpm_->Path("ek.ctx"),
                "-i", Folder() + "/credential.blob", "-o", tpm_->Path("secret"), "-P",
                "session:" + session});
    tpm_->Tool({"tpm2_flushcontext", session});
    tpm_->Tool({"tpm2_flushcontext", "-t"});
    return tpm_->Bytes("secret");
  }

  // The checks, by name.
  static std::map<std::string, ferncliff::qemu::Check> Checks(const Attestation &a) {
    std::map<std::string, ferncliff::qemu::Check> checks;
    for (const ferncliff::qemu::Check &check : a.Checks()) checks[check.name] = check;
    return checks;
  }

  std::unique_ptr<test::TpmQuotes> tpm_;
  std::string said_;  // the progress lines
};

TEST_F(AttestExchange, TheNonceIsChosenOnlyOnceTheCredentialsSecretCameBack) {
  std::unique_ptr<Attestation> a = Start();
  const std::string credential = Keys(*a);
  ASSERT_THAT(credential, ::testing::StartsWith("credential\n")) << credential;
  // The credential's bytes in the agent's base64 lines.
  std::string sent;
  std::istringstream lines(credential);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data ", 0) == 0) sent += line.substr(5);
  }
  EXPECT_EQ(sent, Base64(test::ReadBytes(Folder() + "/credential.blob")));
  EXPECT_THAT(credential, ::testing::EndsWith("\nend\n"));
  EXPECT_FALSE(fs::exists(Folder() + "/nonce")) << "no nonce before the activation";
  EXPECT_FALSE(a->Done());

  EXPECT_EQ(Send(*a, "secret", Activate(), 3), "");
  const std::string quote = a->Hear("ready", 4);
  ASSERT_THAT(quote, ::testing::MatchesRegex("quote [0-9a-f]{64} sha256:0,1,2,3,4,5,6,7\\+"
                                             "sha384:0,1,2,3,4,5,6,7 "
                                             "sha256:0,1,2,3,4,5,6,7,8,9,14\n"));
  const std::string nonce = quote.substr(6, 64);
  EXPECT_EQ(test::Read(Folder() + "/nonce"), nonce);
  auto steps = Checks(*a);
  EXPECT_EQ(steps.size(), 4u + 1) << "the four steps, and the exchange not over";
  EXPECT_EQ(steps.at(kEnded).detail, "it is not over");
  steps.erase(kEnded);
  for (const auto &[name, check] : steps) EXPECT_TRUE(check.ok) << name << ": " << check.detail;
  EXPECT_THAT(said_, ::testing::HasSubstr("the nonce chosen 4.0 s after QEMU started"));

  // The TPM's quote over it, with a log of nothing measured (the TPM's
  // PCRs are as it started).
  tpm_->Quote("ak", kSelection, nonce, "q");
  tpm_->Quote("ak", "sha256:0,1,2,3,4,5,6,7,8,9,14", nonce, "k");
  const Bytes log = eventlog::EncodeSpecIdEvent(
      eventlog::SpecIdFor({eventlog::kAlgSha256, eventlog::kAlgSha384}));
  EXPECT_EQ(Send(*a, "quote.msg", tpm_->Bytes("q.msg"), 5) +
                Send(*a, "quote.sig", tpm_->Bytes("q.sig"), 5) +
                Send(*a, "quote.pcrs", tpm_->Bytes("q.pcrs"), 5) +
                Send(*a, "keylime-quote.msg", tpm_->Bytes("k.msg"), 5) +
                Send(*a, "keylime-quote.sig", tpm_->Bytes("k.sig"), 5) +
                Send(*a, "keylime-quote.pcrs", tpm_->Bytes("k.pcrs"), 5) +
                Send(*a, "eventlog.bin", log, 5) + a->Hear("end", 5),
            "");
  EXPECT_TRUE(a->Received());
  EXPECT_TRUE(a->Done());
  a->Verify(ferncliff::verify::Reference{}, &log, "OUT/attestation");
  const auto checks = Checks(*a);
  const auto &verdict = checks.at(
      "attestation: the quote over the host's nonce attests the log, which agrees with the "
      "machine");
  EXPECT_TRUE(verdict.ok) << verdict.detail;
  EXPECT_THAT(verdict.detail, ::testing::HasSubstr("sha256 and sha384 PCRs 0-7 quoted by AK "));
  EXPECT_TRUE(
      checks.at("attestation: the log sent with the quote is the one the other checks read").ok);
  EXPECT_EQ(a->Json()["ended"], "verified");
  const std::string report = test::Read(Folder() + "/report.txt");
  EXPECT_THAT(report, ::testing::HasSubstr("OUT/attestation/eventlog.bin"));
  EXPECT_THAT(report, ::testing::Not(::testing::HasSubstr(Folder())));
}

class AttestExchangeEnding;

// How an exchange is ended early: the agent's side of it up to that point,
// whether the host refuses (it answers "refuse ..."), and the check that
// says why.
struct Ending {
  const char *name;
  std::function<std::string(AttestExchangeEnding &, Attestation &)> act;
  bool refused;
  const char *check;  // the failing check
  const char *detail;
};

void PrintTo(const Ending &ending, std::ostream *out) { *out << ending.name; }

class AttestExchangeEnding : public AttestExchange, public ::testing::WithParamInterface<Ending> {
 public:
  // Public for the table's lambdas.
  using AttestExchange::Activate;
  using AttestExchange::Keys;
  using AttestExchange::Send;
  test::TpmQuotes &tpm() { return *tpm_; }
};

TEST_P(AttestExchangeEnding, EndsWithoutANonce) {
  std::unique_ptr<Attestation> a;
  std::string answers;
  if (std::string(GetParam().name) == "ACertificateOfAnotherCa") {
    // Another TPM's CA, made as this one's was, which never signed its EK.
    {
      test::TpmQuotes other;
      fs::copy_file(other.Path("ca.pem"), tpm_->Path("other-ca.pem"));
    }
    a = Start(tpm_->Path("other-ca.pem"));
  } else {
    a = Start();
  }
  answers = GetParam().act(*this, *a);
  EXPECT_TRUE(a->Done());
  EXPECT_FALSE(a->Received());
  if (GetParam().refused) {
    EXPECT_THAT(answers, ::testing::StartsWith("refuse "));
    EXPECT_THAT(answers, ::testing::EndsWith("\n"));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 1) << answers;
  } else {
    EXPECT_EQ(answers, "");
  }
  EXPECT_THAT(answers, ::testing::Not(::testing::HasSubstr("quote ")));
  EXPECT_FALSE(fs::exists(Folder() + "/nonce"));
  const auto checks = Checks(*a);
  ASSERT_EQ(checks.count(GetParam().check), 1u) << GetParam().check;
  EXPECT_FALSE(checks.at(GetParam().check).ok);
  EXPECT_THAT(checks.at(GetParam().check).detail, ::testing::HasSubstr(GetParam().detail));
  EXPECT_FALSE(checks.at(kEnded).ok);
  EXPECT_EQ(a->Json()["ended"], GetParam().refused ? "refused" : "failed");
  EXPECT_EQ(a->Json()["ok"], false);
  // The agent is done: nothing it says is answered now.
  EXPECT_EQ(a->Hear("ready", 9), "");
}

using Self = AttestExchangeEnding;

INSTANTIATE_TEST_SUITE_P(
    Cases, AttestExchangeEnding,
    ::testing::Values(
        Ending{"ACertificateOfAnotherCa", [](Self &t, Attestation &a) { return t.Keys(a); }, true,
               "attestation: the EK certificate chains to the run's CA",
               "the chain does not verify"},
        Ending{"AnEkThatIsNotTheCertificatesKey",
               [](Self &t, Attestation &a) { return t.Keys(a, "ak.pub"); }, true,
               "attestation: the guest's EK is the key its certificate names",
               "the certificate names another key"},
        Ending{"AnAkThatSignsAnything",
               [](Self &t, Attestation &a) {
                 t.tpm().MakeUnrestrictedKey("loose");
                 return t.Keys(a, "ek.pub", "loose.pub");
               },
               true, "attestation: the AK is a restricted signing key fixed to the TPM",
               "restricted"},
        Ending{"AWrongSecret",
               [](Self &t, Attestation &a) {
                 t.Keys(a);
                 Bytes secret = t.Activate();
                 secret[0] ^= 1;
                 return t.Send(a, "secret", secret) + a.Hear("ready", 3);
               },
               true,
               "attestation: the AK is bound to the EK: the guest's TPM activated the credential",
               "32 bytes that are not the secret"},
        Ending{"NoSecret",
               [](Self &t, Attestation &a) {
                 t.Keys(a);
                 return a.Hear("ready", 3);
               },
               true,
               "attestation: the AK is bound to the EK: the guest's TPM activated the credential",
               "the guest returned no secret"},
        Ending{"AFileNotAskedFor",
               [](Self &t, Attestation &a) { return a.Hear("file quote.msg 10", 2); }, true, kEnded,
               "the guest sent quote.msg, which is not asked for now"},
        Ending{"DamagedBase64",
               [](Self &t, Attestation &a) {
                 return a.Hear("file ek.pub 3", 2) + a.Hear("data A!B=", 2) +
                        a.Hear("done ek.pub", 2);
               },
               true, kEnded, "the guest's ek.pub is damaged"},
        Ending{"MoreThanAnnounced",
               [](Self &t, Attestation &a) {
                 return a.Hear("file ek.pub 3", 2) + a.Hear("data AAAAAAAA", 2);
               },
               true, kEnded, "longer than the 3 bytes it announced"},
        Ending{"OutOfTurn", [](Self &t, Attestation &a) { return a.Hear("ready", 2); }, true,
               kEnded, "said \"ready\" out of turn"},
        Ending{"TheAgentFails",
               [](Self &t, Attestation &a) {
                 return a.Hear("fail tpm2 createek: ERROR: Esys_CreatePrimary(0x902)", 2);
               },
               false, kEnded, "the guest's agent failed: tpm2 createek: ERROR"},
        Ending{"SilenceAfterTheCredential",
               [](Self &t, Attestation &a) {
                 std::string answers = t.Keys(a);
                 a.Wait(61);
                 EXPECT_FALSE(a.Done());
                 a.Wait(62.5);
                 return answers.rfind("credential\n", 0) == 0 ? "" : answers;
               },
               false, kEnded, "said nothing for 60.0 s after \"keys\""},
        Ending{"TheRunEndsFirst",
               [](Self &t, Attestation &a) {
                 a.Abandon("QEMU exited with status 0");
                 return std::string();
               },
               false, kEnded, "QEMU exited with status 0 before the agent sent its keys"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
