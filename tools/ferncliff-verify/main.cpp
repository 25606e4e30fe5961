// ferncliff-verify: decodes, checks and replays a TPM event log, and
// compares it with PCR values and with the driver events a machine file
// implies. See docs/ferncliff-verify.md.
#include <CLI/CLI.hpp>

#include <iostream>
#include <new>

#include "eventlog/Text.h"
#include "tools/ferncliff-verify/Reference.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"
#include "tools/outputs/Outputs.h"

namespace {

using namespace ferncliff::verify;

constexpr const char *kSecurityfsLog = "/sys/kernel/security/tpm0/binary_bios_measurements";

// Messages carry file names and values from the input: printed escaped.
int Refuse(const std::string &what) {
  std::string text = "ferncliff-verify: ";
  eventlog::AppendPrintable(text, what, false);
  std::cerr << text << "\n";
  return kExitMalformed;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Decodes, checks and replays a TPM event log (crypto-agile or TCG 1.2 SHA-1), shows the "
      "PMem measurement driver's records, and compares the log with PCR values and with the "
      "driver events a machine file implies."};
  std::string log_path = kSecurityfsLog;
  std::string format = "auto", pcrs_file, expect_file, reference_file, json_file;
  bool quiet = false;
  CLI::Option *log_option = app.add_option(
      "log", log_path,
      std::string("the event log; '-' reads standard input; default: ") + kSecurityfsLog);
  CLI::Option *format_option =
      app.add_option("--format", format,
                     "log format: auto (from the first event), crypto-agile or sha1")
          ->check(CLI::IsMember({"auto", "crypto-agile", "sha1"}));
  CLI::Option *pcrs_option = app.add_option(
      "--pcrs", pcrs_file, "compare the replayed PCRs with FILE, as tpm2_pcrread prints them");
  CLI::Option *expect_option = app.add_option(
      "--expect", expect_file,
      "compare the driver's events with those MACHINE.json implies (booted in the simulator)");
  std::vector<std::string> quote_files, signature_files, ak_files, nonces;
  std::string ek_certificate, ek_ca;
  CLI::Option *quote_option = app.add_option(
      "--quote", quote_files,
      "check the quote MSG (the TPMS_ATTEST tpm2_quote -m writes) against the log's PCRs; "
      "repeatable, one per --signature");
  CLI::Option *signature_option =
      app.add_option("--signature", signature_files,
                     "the quote's signature (the TPMT_SIGNATURE tpm2_quote -s writes)");
  CLI::Option *ak_option = app.add_option(
      "--ak", ak_files,
      "the attestation key that signed the quote: TPM2B_PUBLIC (tpm2_createak -u) or PEM; "
      "once for every quote, or once per quote");
  CLI::Option *nonce_option = app.add_option(
      "--nonce", nonces, "the nonce the quote must carry, in hexadecimal; once, or once per quote");
  CLI::Option *ek_option =
      app.add_option("--ek-certificate", ek_certificate,
                     "check the TPM's endorsement key certificate (DER or PEM) against --ek-ca");
  CLI::Option *ek_ca_option = app.add_option(
      "--ek-ca", ek_ca, "the CA certificates (PEM, or one DER) the EK certificate must chain to");
  signature_option->needs(quote_option);
  ak_option->needs(quote_option);
  nonce_option->needs(quote_option);
  quote_option->needs(signature_option)->needs(ak_option)->needs(nonce_option);
  ek_option->needs(ek_ca_option);
  ek_ca_option->needs(ek_option);
  CLI::Option *reference_option =
      app.add_option(
             "--reference", reference_file,
             "print the driver events MACHINE.json implies, with their digests per bank, as "
             "JSON (no log is read)")
          ->excludes(log_option)
          ->excludes(format_option)
          ->excludes(pcrs_option)
          ->excludes(expect_option)
          ->excludes(quote_option)
          ->excludes(ek_option);
  std::string keylime_file, keylime_refstate;
  CLI::Option *keylime_option = app.add_option(
      "--keylime", keylime_file,
      "with --reference, write the measured-boot refstate of Keylime's ferncliff policy to FILE "
      "('-': standard output): the driver's events, each record and its digest in every bank");
  app.add_option("--keylime-refstate", keylime_refstate,
                 "the refstate `keylime-policy create measured-boot` made for the rest of the "
                 "boot, which --keylime's FILE then holds too")
      ->needs(keylime_option);
  keylime_option->needs(reference_option);
  CLI::Option *json_option = app.add_option(
      "--json", json_file, "write the result as JSON to FILE ('-': standard output)");
  app.add_flag("-q,--quiet", quiet,
               "no report on standard output: the exit status, and the JSON where --json sends it");
  app.set_version_flag("--version", std::string("ferncliff-verify ") + FERNCLIFF_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitMalformed;
  }

  // Where the JSON goes is checked before anything is read or booted (an
  // empty name is refused there, not taken for no --json).
  ferncliff::OutputSet outputs;
  const bool json_given = json_option->count() > 0;
  const bool json_to_file = json_given && json_file != "-";
  try {
    if (json_to_file) outputs.Add("--json", json_file);
  } catch (const ferncliff::OutputError &error) {
    return Refuse(error.what());
  }

  // With --keylime the refstate is what is asked for: the reference's own
  // JSON goes only where --json sends it.
  const bool keylime = keylime_option->count() > 0;
  if (keylime && keylime_file == "-" && json_given && !json_to_file) {
    return Refuse("--keylime - and --json - both name standard output");
  }
  if (keylime) {
    try {
      outputs.Add("--keylime", keylime_file);
    } catch (const ferncliff::OutputError &error) {
      return Refuse(error.what());
    }
  }
  if (!reference_file.empty()) {
    try {
      const Reference reference = LoadReference(reference_file);
      const std::string json = json_given || !keylime ? ReferenceJson(reference) : "";
      if (keylime) {
        std::string refstate;
        if (!keylime_refstate.empty()) {
          try {
            refstate = Input::Read(keylime_refstate).Text();
          } catch (const std::runtime_error &error) {
            return Refuse("--keylime-refstate: cannot be read: " + std::string(error.what()));
          }
          if (refstate.empty()) return Refuse("--keylime-refstate " + keylime_refstate + ": empty");
        }
        std::string merged;
        try {
          merged = KeylimeReferenceJson(reference, refstate);
        } catch (const KeylimeError &error) {
          return Refuse(std::string("--keylime: ") + error.what());
        }
        std::vector<std::string> bytes;
        if (json_to_file) bytes.push_back(json);
        bytes.push_back(merged);
        outputs.WriteAll(bytes);
        if (!json_given || json_to_file) return kExitAgree;
      }
      if (json_to_file) {
        if (!keylime) outputs.WriteAll({json});
      } else if (!quiet || json_given) {
        if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() ||
            std::fflush(stdout) != 0) {
          return Refuse("standard output: write failed");
        }
      }
    } catch (const std::bad_alloc &) {
      return Refuse("out of memory");
    } catch (const std::exception &error) {
      return Refuse(error.what());  // the machine file, or where the JSON goes
    }
    return kExitAgree;
  }

  // Everything asked for is read and checked before the log is judged, so
  // that a bad argument is never mistaken for a finding.
  Input log;
  eventlog::PcrValues pcrs;
  std::optional<Reference> reference;
  try {
    log = Input::Read(log_path);
  } catch (const std::exception &error) {
    if (log_path != kSecurityfsLog) return Refuse(error.what());
    return Refuse(std::string(error.what()) +
                  " (no TPM event log here: give the log file, or run as root on a machine "
                  "with a TPM and securityfs mounted)");
  }
  try {
    if (!pcrs_file.empty()) pcrs = eventlog::ParsePcrValues(Input::Read(pcrs_file).Text());
    if (!expect_file.empty()) reference = LoadReference(expect_file);
  } catch (const eventlog::PcrValuesError &error) {
    return Refuse(pcrs_file + ": " + error.what());
  } catch (const std::exception &error) {
    return Refuse(error.what());
  }
  std::optional<attest::CertificateCheck> ek_check;
  try {
    if (!ek_certificate.empty()) ek_check = ReadEkCertificate(ek_certificate, ek_ca);
  } catch (const std::exception &error) {
    return Refuse(error.what());
  }
  std::vector<QuoteInput> quotes;
  if (!quote_files.empty()) {
    const size_t count = quote_files.size();
    if (signature_files.size() != count) {
      return Refuse("--signature: one per --quote (" + std::to_string(count) + "), not " +
                    std::to_string(signature_files.size()));
    }
    for (const auto &[list, name] : {std::pair{&ak_files, "--ak"}, std::pair{&nonces, "--nonce"}}) {
      if (list->size() != 1 && list->size() != count) {
        return Refuse(std::string(name) + ": once, or once per --quote (" + std::to_string(count) +
                      "), not " + std::to_string(list->size()) + " times");
      }
    }
    try {
      for (size_t i = 0; i < count; i++) {
        quotes.push_back(LoadQuote(quote_files[i], signature_files[i],
                                   ak_files[ak_files.size() == 1 ? 0 : i],
                                   nonces[nonces.size() == 1 ? 0 : i]));
      }
    } catch (const std::exception &error) {
      return Refuse(error.what());
    }
  }

  const Format chosen = format == "crypto-agile" ? Format::kCryptoAgile
                        : format == "sha1"       ? Format::kSha1
                                                 : Format::kAuto;
  try {
    // Left to the exit, not freed: for a long log, handing its arrays and
    // mappings back one by one cost a tenth of the run (every core a worker
    // ran on is told of each).
    static Verification *kept = nullptr;
    kept = new Verification(
        VerifyLog(std::move(log), chosen, log_path == "-" ? "standard input" : log_path));
    Verification &verification = *kept;
    if (!quotes.empty()) CheckQuotes(verification, quotes);
    if (ek_check) CheckEkCertificate(verification, ek_certificate, ek_ca, std::move(*ek_check));
    if (!pcrs_file.empty()) ComparePcrs(verification, pcrs, pcrs_file);
    if (reference) CompareWithReference(verification, *reference);

    if (json_given && !json_to_file) WriteJsonReport(verification, stdout);
    if (json_to_file) {
      outputs.WriteAllFrom(
          {[&verification](std::FILE *file) { WriteJsonReport(verification, file); }});
    }
    if (!quiet && !(json_given && !json_to_file)) WriteTextReport(verification, stdout);
    // The replay is part of every run, shown or not: one that fails is
    // said, whatever was asked for.
    verification.Pcrs();
    return verification.ExitStatus();
  } catch (const UnusablePcrValues &error) {
    return Refuse(error.what());
  } catch (const std::bad_alloc &) {
    return Refuse("out of memory");
  } catch (const std::exception &error) {
    return Refuse(error.what());
  }
}
