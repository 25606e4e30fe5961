// ferncliff-verify's verdict on quotes that a real TPM (swtpm) made after
// its PCRs were extended with the simulator's log of the default machine,
// beside tpm2_checkquote's verdict on the same files: every case a remote
// verifier meets (sound, another nonce, a changed message or signature,
// another key, another log) gives the exit and the one finding kind it
// should, and tpm2_checkquote agrees wherever its checks reach. With a
// quote, PCR values count only when they hash to its digest.
#include <gmock/gmock.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tests/support/Command.h"
#include "tests/support/TpmQuotes.h"

namespace {

using ::testing::HasSubstr;

const std::string kBin = std::string(FERNCLIFF_BINARY_DIR) + "/bin/";
const std::string kExamples = std::string(FERNCLIFF_SOURCE_DIR) + "/examples/";
constexpr const char *kFirmwarePcrs = "0,1,2,3,4,5,6,7";

// The files a quote case hands to both tools.
struct Files {
  std::string log = "log.bin", message = "quote.msg", signature = "quote.sig", ak = "ak.pub",
              nonce = "5eed5eed", pcrs = "", checkquote_log = "";
};

struct QuoteCase {
  const char *name;
  // Prepares the TPM (the AK "ak" exists, PCRs extended with log.bin) and
  // the files; the quote is "quote" unless the case makes its own.
  std::function<void(test::TpmQuotes &, Files &)> prepare;
  int status;
  std::vector<std::string> kinds;        // the findings' kinds, in order
  std::optional<bool> checkquote_sound;  // what tpm2_checkquote says; unset: beyond its checks
  const char *pcr_values = nullptr;      // JSON attested.pcr_values
};

void FlipByte(test::TpmQuotes &tpm, const std::string &file, size_t from_end) {
  std::vector<uint8_t> bytes = tpm.Bytes(file);
  bytes[bytes.size() - from_end] ^= 0x01;
  tpm.Write(file, bytes);
}

void DefaultQuote(test::TpmQuotes &tpm) {
  tpm.Quote("ak", std::string("sha256:") + kFirmwarePcrs + "+sha384:" + kFirmwarePcrs, "5eed5eed",
            "quote");
}

class Quotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quotes, VerdictAgreesWithTpm2Checkquote) {
  std::string missing;
  if (!test::TpmQuotes::Available(&missing)) {
    if (test::InCi()) FAIL() << "CI lacks " << missing << " (scripts/setup)";
    GTEST_SKIP() << missing << " is not installed";
  }
  const QuoteCase &c = GetParam();
  test::TpmQuotes tpm;
  const std::string log = tpm.Path("log.bin");
  ASSERT_EQ(test::RunCommand(kBin + "ferncliff-sim -q " + kExamples + "default.json --eventlog " +
                             log + " 2>&1")
                .status,
            0);
  const std::vector<uint8_t> bytes = tpm.Bytes("log.bin");
  const eventlog::LogView view =
      eventlog::ReadLog(bytes.data(), bytes.size(), eventlog::LogFormat::kCryptoAgile);
  ASSERT_TRUE(view.ok());
  tpm.Extend(view);
  tpm.MakeAk("ak");
  DefaultQuote(tpm);
  Files files;
  c.prepare(tpm, files);

  const std::string command =
      kBin + "ferncliff-verify " + tpm.Path(files.log) + " --quote " + tpm.Path(files.message) +
      " --signature " + tpm.Path(files.signature) + " --ak " + tpm.Path(files.ak) + " --nonce " +
      files.nonce + (files.pcrs.empty() ? "" : " --pcrs " + tpm.Path(files.pcrs)) + " --json " +
      tpm.Path("report.json") + " -q 2>&1";
  const test::CommandResult verdict = test::RunCommand(command);
  EXPECT_EQ(verdict.status, c.status) << verdict.output;
  const nlohmann::json report = nlohmann::json::parse(tpm.Read("report.json"));
  std::vector<std::string> kinds;
  for (const auto &finding : report["findings"]) kinds.push_back(finding["kind"]);
  EXPECT_EQ(kinds, c.kinds) << report["findings"].dump(2);
  if (c.pcr_values) EXPECT_EQ(report["attested"]["pcr_values"], c.pcr_values);
  // A PCR that a quote selects but the firmware's eight is still attested.
  if (c.status == 0) EXPECT_EQ(report["attested"]["pcrs"]["sha256"].size(), 8u);
  if (c.status == 0 || kinds == std::vector<std::string>{"quote-coverage"}) {
    EXPECT_EQ(report["summary"]["driver_dimms_backed_by"], "quote");
  } else {
    EXPECT_EQ(report["summary"]["driver_dimms_backed_by"], "none");
  }

  if (!c.checkquote_sound) return;
  const std::string checkquote =
      "tpm2_checkquote -u " + tpm.Path(files.ak) + " -m " + tpm.Path(files.message) + " -s " +
      tpm.Path(files.signature) + " -f " + tpm.Path("quote.pcrs") + " -g sha256 -q " + files.nonce +
      (files.checkquote_log.empty() ? "" : " -e " + tpm.Path(files.checkquote_log)) + " 2>&1";
  const test::CommandResult theirs = test::RunCommand(checkquote);
  EXPECT_EQ(theirs.status == 0, *c.checkquote_sound) << theirs.output;
}

// A log of another machine, which the TPM never saw.
void AnotherLog(test::TpmQuotes &tpm, Files &files) {
  ASSERT_EQ(test::RunCommand(kBin + "ferncliff-sim -q " + kExamples + "largest.json --eventlog " +
                             tpm.Path("other.bin") + " 2>&1")
                .status,
            0);
  files.log = files.checkquote_log = "other.bin";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quotes,
    ::testing::Values(
        QuoteCase{"Sound", [](test::TpmQuotes &, Files &) {}, 0, {}, true},
        QuoteCase{
            "SoundWithAPemKey", [](test::TpmQuotes &, Files &f) { f.ak = "ak.pem"; }, 0, {}, true},
        QuoteCase{"SoundWithTheSha384BankFirst",
                  [](test::TpmQuotes &tpm, Files &) {
                    tpm.Quote("ak",
                              std::string("sha384:") + kFirmwarePcrs + "+sha256:" + kFirmwarePcrs,
                              "5eed5eed", "quote");
                  },
                  0,
                  {},
                  true},
        QuoteCase{"AnotherNonce",
                  [](test::TpmQuotes &, Files &f) { f.nonce = "5eed5eee"; },
                  1,
                  {"quote-nonce"},
                  false},
        QuoteCase{"AChangedMessage",
                  [](test::TpmQuotes &tpm, Files &) { FlipByte(tpm, "quote.msg", 60); },
                  1,
                  {"quote-signature"},
                  false},
        QuoteCase{"AChangedSignature",
                  [](test::TpmQuotes &tpm, Files &) { FlipByte(tpm, "quote.sig", 10); },
                  1,
                  {"quote-signature"},
                  false},
        QuoteCase{"AnotherAk",
                  [](test::TpmQuotes &tpm, Files &f) {
                    tpm.MakeAk("other");
                    f.ak = "other.pub";
                  },
                  1,
                  {"quote-signature"},
                  false},
        QuoteCase{"AnotherLogsPcrs", AnotherLog, 1, {"quote-pcrs"}, false},
        // The PCR values the TPM signed name the PCR the forged log misses.
        QuoteCase{"AnotherLogWithTheTpmsPcrValues",
                  [](test::TpmQuotes &tpm, Files &f) {
                    AnotherLog(tpm, f);
                    tpm.ReadPcrs("pcrs.yaml");
                    f.pcrs = "pcrs.yaml";
                  },
                  1,
                  {"quote-pcrs", "pcr", "pcr"},
                  false,
                  "attested"},
        QuoteCase{"PcrValuesTheTpmDidNotSign",
                  [](test::TpmQuotes &tpm, Files &f) {
                    tpm.ReadPcrs("pcrs.yaml");
                    std::string text = tpm.Read("pcrs.yaml");
                    const size_t two = text.find("    2 : 0x");
                    text[two + 10] = text[two + 10] == 'F' ? 'E' : 'F';
                    tpm.Write("pcrs.yaml", std::vector<uint8_t>(text.begin(), text.end()));
                    f.pcrs = "pcrs.yaml";
                  },
                  0,
                  {},
                  true,
                  "not used"},
        QuoteCase{"PcrValuesTheTpmSigned",
                  [](test::TpmQuotes &tpm, Files &f) {
                    tpm.ReadPcrs("pcrs.yaml");
                    f.pcrs = "pcrs.yaml";
                  },
                  0,
                  {},
                  true,
                  "attested"},
        // What tpm2_checkquote does not judge.
        QuoteCase{"OnlyPcrs0To3",
                  [](test::TpmQuotes &tpm, Files &) {
                    tpm.Quote("ak", "sha256:0,1,2,3+sha384:0,1,2,3", "5eed5eed", "quote");
                  },
                  1,
                  {"quote-coverage"},
                  std::nullopt},
        QuoteCase{"AKeyThatIsNoAttestationKey",
                  [](test::TpmQuotes &tpm, Files &f) {
                    tpm.MakeUnrestrictedKey("key");
                    tpm.Quote("key",
                              std::string("sha256:") + kFirmwarePcrs + "+sha384:" + kFirmwarePcrs,
                              "5eed5eed", "quote");
                    f.ak = "key.pub";
                  },
                  1,
                  {"attestation-key"},
                  std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuoteArguments, AreRefusedBeforeTheLogIsJudged) {
  const struct {
    const char *arguments;
    const char *said;
  } cases[] = {
      {"--quote q.msg --ak a.pub --nonce 01", "--signature"},
      {"--quote q.msg --signature s.sig --ak a.pub --nonce 0g", "--nonce: not hexadecimal"},
      {"--quote q.msg --quote q.msg --signature s.sig --signature s.sig --ak a.pub --ak a.pub "
       "--ak a.pub --nonce 01",
       "--ak: once, or once per --quote (2), not 3 times"},
      {"--quote missing.msg --signature s.sig --ak a.pub --nonce 01",
       "missing.msg: cannot be read"},
      {"--ek-certificate c.der", "--ek-ca"},
  };
  for (const auto &c : cases) {
    const test::CommandResult result = test::RunCommand(kBin + "ferncliff-verify " + kExamples +
                                                        "default.json " + c.arguments + " 2>&1");
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_THAT(result.output, HasSubstr(c.said)) << c.arguments;
  }
}

}  // namespace
