#include "tools/ferncliff-verify/Attestation.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "eventlog/Text.h"
#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

namespace {

attest::Bytes ReadSmallFile(const std::string &path, const char *what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(what) + " " + path + ": cannot be read");
  attest::Bytes bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > kMaxQuoteFileSize) {
      throw std::runtime_error(std::string(what) + " " + path + ": longer than " +
                               std::to_string(kMaxQuoteFileSize / 1024) + " KiB, so not one");
    }
  }
  if (in.bad()) throw std::runtime_error(std::string(what) + " " + path + ": read failed");
  return bytes;
}

// "0-7", "0-3, 5, 7".
std::string Ranges(const std::bitset<eventlog::kPcrCount> &pcrs) {
  std::vector<unsigned> indexes;
  for (unsigned i = 0; i < pcrs.size(); i++) {
    if (pcrs.test(i)) indexes.push_back(i);
  }
  return verify::Ranges(indexes);
}

std::string Join(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); i++) {
    text += i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::bitset<eventlog::kPcrCount> Firmware() {
  std::bitset<eventlog::kPcrCount> pcrs;
  for (unsigned i = 0; i < kFirmwarePcrs; i++) pcrs.set(i);
  return pcrs;
}

// The selection's PCRs below kPcrCount; more the TPM's log cannot speak of.
std::bitset<eventlog::kPcrCount> Selected(const attest::PcrSelection &selection) {
  std::bitset<eventlog::kPcrCount> pcrs;
  for (unsigned i = 0; i < eventlog::kPcrCount; i++) pcrs.set(i, selection.pcrs.test(i));
  return pcrs;
}

std::string SelectionText(const std::vector<attest::PcrSelection> &selections) {
  std::vector<std::string> parts;
  for (const attest::PcrSelection &selection : selections) {
    const std::bitset<eventlog::kPcrCount> pcrs = Selected(selection);
    parts.push_back(eventlog::BankName(selection.hash) + " PCRs " +
                    (pcrs.any() ? Ranges(pcrs) : std::string("none")));
  }
  return parts.empty() ? "no PCRs" : Join(parts);
}

std::string Hex(const attest::Bytes &bytes) {
  return eventlog::HexBytes(bytes.data(), bytes.size());
}

}  // namespace

QuoteInput LoadQuote(const std::string &message_file, const std::string &signature_file,
                     const std::string &ak_file, const std::string &nonce) {
  QuoteInput quote;
  quote.message_file = message_file;
  quote.signature_file = signature_file;
  quote.ak_file = ak_file;
  try {
    quote.nonce = attest::ParseHex(nonce);
  } catch (const attest::FormatError &error) {
    throw std::runtime_error("--nonce: " + std::string(error.what()));
  }
  if (quote.nonce.empty())
    throw std::runtime_error("--nonce: empty (a quote over no nonce proves no freshness)");
  auto parse = [](const std::string &file, auto &&read) {
    try {
      read();
    } catch (const attest::FormatError &error) {
      throw std::runtime_error(file + ": " + error.what());
    }
  };
  quote.message = ReadSmallFile(message_file, "--quote");
  parse(message_file, [&] { quote.attest = attest::ParseAttest(quote.message); });
  const attest::Bytes signature = ReadSmallFile(signature_file, "--signature");
  parse(signature_file, [&] { quote.signature = attest::ParseSignature(signature); });
  const attest::Bytes ak = ReadSmallFile(ak_file, "--ak");
  parse(ak_file, [&] { quote.ak = attest::ReadPublicKey(ak); });
  return quote;
}

bool Attestation::Attests(unsigned pcr) const {
  return std::any_of(attested.begin(), attested.end(),
                     [pcr](const auto &bank) { return bank.second.test(pcr); });
}

std::string Attestation::Head() const {
  // Banks with the same attested PCRs are said together.
  std::map<std::string, std::vector<std::string>> by_pcrs;
  for (const auto &[bank, pcrs] : attested) {
    if (pcrs.any()) by_pcrs[Ranges(pcrs)].push_back(eventlog::BankName(bank));
  }
  std::vector<std::string> parts;
  for (const auto &[ranges, banks] : by_pcrs) parts.push_back(Join(banks) + " PCRs " + ranges);
  std::vector<std::string> keys;
  for (const QuoteOutcome &quote : quotes) {
    if (quote.Sound() && std::find(keys.begin(), keys.end(), quote.ak) == keys.end()) {
      keys.push_back(quote.ak);
    }
  }
  if (parts.empty()) {
    return "nothing: no quote is sound (signed by an attestation key, of the nonce, over the "
           "log's PCRs)";
  }
  std::string text = Join(parts) + " quoted by " + Join(keys) + ", nonce checked";
  if (pcr_values == "attested") text += "; the PCR values given hash to the quotes' digests";
  return text;
}

void CheckQuotes(Verification &v, const std::vector<QuoteInput> &quotes) {
  Attestation &attestation = v.attestation.emplace();
  if (v.malformed()) {
    v.notes.push_back("the quotes are not compared with the log: the log is malformed");
  }
  std::map<uint16_t, std::bitset<eventlog::kPcrCount>> selected;  // by quotes of a sound form
  for (size_t i = 0; i < quotes.size(); i++) {
    const QuoteInput &in = quotes[i];
    QuoteOutcome out;
    out.message_file = in.message_file;
    out.ak = in.ak.from_tpm && !in.ak.name.empty()
                 ? "AK " + Hex(in.ak.name)
                 : "AK with key SHA-256 " + attest::KeyFingerprint(in.ak);
    out.ak_key = in.ak.Description();
    out.scheme =
        attest::SchemeName(in.signature.scheme) + " with " + eventlog::BankName(in.signature.hash);
    const std::string which = quotes.size() == 1 ? "the quote" : "quote " + std::to_string(i + 1);
    const std::string file = " (" + in.message_file + ")";

    const std::string key_problem = attest::AttestationKeyProblem(in.ak);
    out.key = key_problem.empty();
    if (!out.key) {
      v.findings.push_back(
          {FindingKind::kAttestationKey, std::nullopt,
           which + file + ": " + in.ak_file + " is no attestation key: " + key_problem});
    }
    const std::string signature_problem = attest::VerifySignature(in.ak, in.signature, in.message);
    out.signature = signature_problem.empty();
    if (!out.signature) {
      v.findings.push_back({FindingKind::kQuoteSignature, std::nullopt,
                            which + file + ": " + signature_problem + " (" + in.ak_file +
                                "): the TPM did not sign this message with that key"});
    }
    const attest::Attest &a = in.attest;
    out.form = a.magic == attest::kTpmGeneratedValue && a.type == attest::kTpmStAttestQuote;
    if (!out.form) {
      char text[96];
      std::snprintf(text, sizeof text, "magic 0x%08x, type 0x%04x", a.magic, a.type);
      v.findings.push_back({FindingKind::kQuoteForm, std::nullopt,
                            which + file + ": " + text +
                                ": a quote the TPM made has magic 0xff544347 (TPM_GENERATED_VALUE) "
                                "and type 0x8018 (TPM_ST_ATTEST_QUOTE)"});
    }
    out.nonce = a.extra_data == in.nonce;
    if (!out.nonce) {
      v.findings.push_back({FindingKind::kQuoteNonce, std::nullopt,
                            which + file + ": its nonce (extraData) is " +
                                (a.extra_data.empty() ? std::string("empty") : Hex(a.extra_data)) +
                                ", not " + Hex(in.nonce) +
                                ": it was not made for this request, so it may be replayed"});
    }
    out.hash = in.signature.hash;
    out.pcr_digest = a.pcr_digest;
    if (out.form) {
      out.selections = a.selections;
      for (const attest::PcrSelection &selection : a.selections)
        selected[selection.hash] |= Selected(selection);
    }
    if (out.form && !v.malformed()) {
      const auto &replayed = v.Pcrs();
      std::vector<std::string> missing;
      for (const attest::PcrSelection &selection : a.selections) {
        if (!replayed.count(selection.hash)) missing.push_back(eventlog::BankName(selection.hash));
      }
      attest::Bytes ours;
      if (missing.empty() && eventlog::FindAlgorithm(in.signature.hash) != nullptr) {
        ours = attest::PcrDigest(in.signature.hash, a.selections,
                                 [&replayed](uint16_t bank, unsigned pcr) -> const attest::Bytes * {
                                   return pcr < eventlog::kPcrCount ? &replayed.at(bank)[pcr]
                                                                    : nullptr;
                                 });
      }
      out.digest = !ours.empty() && ours == a.pcr_digest;
      if (!missing.empty()) {
        v.findings.push_back(
            {FindingKind::kQuotePcrs, std::nullopt,
             which + file + " selects " + Join(missing) + " PCRs, which the log does not replay"});
      } else if (!out.digest) {
        std::string what = which + file + ": its PCR digest (" + SelectionText(a.selections) +
                           ") is " + Hex(a.pcr_digest) + "; the log's replayed values hash to " +
                           (ours.empty() ? std::string("nothing computed here") : Hex(ours)) +
                           ": the log is not what the TPM measured";
        v.findings.push_back({FindingKind::kQuotePcrs, std::nullopt, what});
      }
    }
    if (out.Sound()) {
      for (const attest::PcrSelection &selection : a.selections) {
        attestation.attested[selection.hash] |= Selected(selection);
      }
    }
    attestation.quotes.push_back(std::move(out));
  }
  // A PCR no quote selects is not attested: the firmware's eight must be
  // in one bank the log replays.
  if (!v.malformed()) {
    bool covered = false;
    std::vector<std::string> banks;
    for (const auto &[bank, pcrs] : v.Pcrs()) {
      const auto found = selected.find(bank);
      const std::bitset<eventlog::kPcrCount> quoted =
          found == selected.end() ? std::bitset<eventlog::kPcrCount>() : found->second;
      covered = covered || (quoted & Firmware()) == Firmware();
      banks.push_back(eventlog::BankName(bank) + " " +
                      (quoted.any() ? "PCRs " + Ranges(quoted) : "none"));
    }
    if (!covered) {
      v.findings.push_back({FindingKind::kQuoteCoverage, std::nullopt,
                            "no quote selects PCRs 0-7 of a bank the log replays (quoted: " +
                                Join(banks) + "): what it leaves out is not attested"});
    }
  }
}

attest::CertificateCheck ReadEkCertificate(const std::string &certificate_file,
                                           const std::string &ca_file) {
  const attest::Bytes certificate = ReadSmallFile(certificate_file, "--ek-certificate");
  const attest::Bytes ca = ReadSmallFile(ca_file, "--ek-ca");
  try {
    return attest::CheckCertificateChain(certificate, ca);
  } catch (const std::runtime_error &error) {
    throw std::runtime_error("--ek-certificate " + certificate_file + ", --ek-ca " + ca_file +
                             ": " + error.what());
  }
}

void CheckEkCertificate(Verification &v, const std::string &certificate_file,
                        const std::string &ca_file, attest::CertificateCheck check) {
  Attestation &attestation = v.attestation ? *v.attestation : v.attestation.emplace();
  attestation.ek_file = certificate_file;
  attestation.ek = std::move(check);
  if (!attestation.ek->verified) {
    v.findings.push_back({FindingKind::kEkCertificate, std::nullopt,
                          certificate_file + " (" + attestation.ek->subject +
                              "): " + attestation.ek->problem + " against " + ca_file +
                              ": the TPM is not known to be one its maker vouches for"});
  }
}

bool AttestPcrValues(Verification &v, const eventlog::PcrValues &values, const std::string &file,
                     eventlog::PcrValues *used) {
  Attestation &attestation = *v.attestation;
  std::vector<const QuoteOutcome *> genuine;
  for (const QuoteOutcome &quote : attestation.quotes) {
    if (quote.Genuine()) genuine.push_back(&quote);
  }
  attestation.pcr_values = "not used";
  if (genuine.empty()) {
    v.notes.push_back("the PCR values of " + file +
                      " are not used: no quote is genuine (made by an attestation key for this "
                      "nonce), so nothing vouches for them");
    return false;
  }
  // Each genuine quote's digest recomputed from the values given.
  for (size_t i = 0; i < attestation.quotes.size(); i++) {
    const QuoteOutcome &quote = attestation.quotes[i];
    if (!quote.Genuine()) continue;
    const attest::Bytes theirs = [&] {
      try {
        return attest::PcrDigest(quote.hash, quote.selections,
                                 [&values](uint16_t bank, unsigned pcr) -> const attest::Bytes * {
                                   const auto found = values.find(bank);
                                   if (found == values.end()) return nullptr;
                                   const auto value = found->second.find(pcr);
                                   return value == found->second.end() ? nullptr : &value->second;
                                 });
      } catch (const std::invalid_argument &) {
        return attest::Bytes{};
      }
    }();
    if (theirs.empty() || theirs != quote.pcr_digest) {
      v.notes.push_back(
          "the PCR values of " + file + " are not used: they do not hash to the digest of " +
          (attestation.quotes.size() == 1 ? std::string("the quote")
                                          : "quote " + std::to_string(i + 1)) +
          " (" + SelectionText(quote.selections) + "), so they are not the values the TPM signed");
      return false;
    }
  }
  // Only what a quote covers is attested.
  std::map<uint16_t, std::bitset<eventlog::kPcrCount>> dropped;
  for (const auto &[bank, pcrs] : values) {
    for (const auto &[index, value] : pcrs) {
      bool quoted = false;
      for (const QuoteOutcome *quote : genuine) {
        for (const attest::PcrSelection &selection : quote->selections) {
          quoted = quoted || (selection.hash == bank && index < selection.pcrs.size() &&
                              selection.pcrs.test(index));
        }
      }
      if (quoted) {
        (*used)[bank][index] = value;
      } else if (index < eventlog::kPcrCount) {
        dropped[bank].set(index);
      }
    }
  }
  if (!dropped.empty()) {
    std::vector<std::string> banks;
    for (const auto &[bank, pcrs] : dropped) {
      banks.push_back(eventlog::BankName(bank) + " PCRs " + Ranges(pcrs));
    }
    v.notes.push_back("the PCR values of " + file + " that no quote selects (" + Join(banks) +
                      ") are not used: nothing vouches for them");
  }
  attestation.pcr_values = "attested";
  return true;
}

Backing BackingOf(const Verification &v, unsigned pcr) {
  if (v.attestation && v.attestation->Attests(pcr)) return Backing::kQuote;
  if (v.attestation && !v.attestation->quotes.empty()) return Backing::kNone;
  for (const auto &[bank, pcrs] : v.pcrs_matched) {
    if (pcrs.test(pcr)) return Backing::kPcrValues;
  }
  return Backing::kNone;
}

const char *BackingName(Backing backing) {
  switch (backing) {
    case Backing::kQuote:
      return "quote";
    case Backing::kPcrValues:
      return "pcr-values";
    case Backing::kNone:
      return "none";
  }
  return "";
}

}  // namespace ferncliff::verify
