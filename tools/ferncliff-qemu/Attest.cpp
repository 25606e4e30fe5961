#include "tools/ferncliff-qemu/Attest.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "attest/Certificate.h"
#include "attest/Quote.h"
#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"
#include "eventlog/PmemRecord.h"
#include "tools/ferncliff-qemu/Base64.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/process/Process.h"

namespace ferncliff::qemu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Once the agent has begun, it answers within this (its slowest step, the
// AK's key generation, takes a fraction of a second).
constexpr double kSilenceSeconds = 60;
constexpr auto kMakeCredentialLimit = std::chrono::seconds(20);
constexpr size_t kSecretBytes = 32;
constexpr size_t kNonceBytes = 32;
// Far above a firmware's log; the keys and the quote are under 2 KiB.
constexpr size_t kMaxFileBytes = 16u << 20;

const char *const kKeyFiles[] = {"ek.pub", "ek-cert.der", "ak.pub"};
const char *const kQuoteFiles[] = {"quote.msg",         "quote.sig",         "quote.pcrs",
                                   "keylime-quote.msg", "keylime-quote.sig", "keylime-quote.pcrs",
                                   "eventlog.bin"};
// What a Keylime agent quotes for its verifier's measured-boot policies: PCRs
// 0-9 and 14, of one bank.
const unsigned kAgentPcrs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14};

// A file as the agent reads it: base64 lines of 76 characters, each after
// `prefix`.
std::string Base64Lines(const Bytes &bytes, const std::string &prefix) {
  const std::string text = ToBase64(bytes.data(), bytes.size());
  std::string lines;
  for (size_t at = 0; at < text.size(); at += 76) lines += prefix + text.substr(at, 76) + "\n";
  return lines;
}

Bytes RandomBytes(size_t count) {
  Bytes bytes(count);
  for (size_t got = 0; got < count;) {
    ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes: " + process::Errno(errno));
    got += (size_t)n;
  }
  return bytes;
}

Bytes ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  out.close();
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

// tpm2-tools' form: "sha256:0,1,2,3,4,5,6,7+sha384:0,1,2,3,4,5,6,7".
std::string Selection(const std::vector<uint16_t> &banks) {
  std::string text;
  for (uint16_t bank : banks) {
    text += (text.empty() ? "" : "+") + eventlog::BankName(bank) + ":";
    for (unsigned pcr = 0; pcr < verify::kFirmwarePcrs; pcr++) {
      text += (pcr ? "," : "") + std::to_string(pcr);
    }
  }
  return text;
}

// The Keylime agent's selection: sha256 when the TPM has it.
std::string AgentSelection(const std::vector<uint16_t> &banks) {
  const bool sha256 = std::find(banks.begin(), banks.end(), eventlog::kAlgSha256) != banks.end();
  std::string text = eventlog::BankName(sha256 || banks.empty() ? eventlog::kAlgSha256 : banks[0]);
  for (unsigned pcr : kAgentPcrs) text += (pcr ? "," : ":") + std::to_string(pcr);
  return text;
}

// One line, whatever the guest or a tool said.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

DimmSlot ParseDimmSlot(const std::string &text) {
  DimmSlot slot;
  unsigned parts[3];
  char end = 0;
  if (std::sscanf(text.c_str(), "%u:%u:%u%c", &parts[0], &parts[1], &parts[2], &end) != 3 ||
      text.find_first_not_of("0123456789:") != std::string::npos || parts[0] > 255 ||
      parts[1] > 255 || parts[2] > 255) {
    throw std::invalid_argument(text + ": not SOCKET:CHANNEL:DIMM");
  }
  slot.socket = parts[0];
  slot.channel = parts[1];
  slot.dimm = parts[2];
  return slot;
}

std::string ForgedDimmPatches(const Bytes &log, const DimmSlot &slot) {
  const eventlog::LogView view =
      eventlog::ReadLog(log.data(), log.size(), eventlog::DetectFormat(log.data(), log.size()));
  if (!view.ok()) throw std::runtime_error("the log cannot be read: " + view.Error());
  for (const eventlog::EventRef &event : view.events) {
    if (!eventlog::IsPmemEvent(event.pcr, event.type, event.data, event.size)) continue;
    const eventlog::PmemRecord record{event.data, event.size};
    if (record.socket() != slot.socket || record.channel() != slot.channel ||
        record.dimm() != slot.dimm || !record.HasMeasurement()) {
      continue;
    }
    Bytes measurement(record.measurement(), record.measurement() + eventlog::kPmemMeasurementSize);
    measurement[0] ^= 0xFF;
    auto offset = [&log](const uint8_t *at) { return std::to_string(at - log.data()); };
    std::string lines =
        "patch " + offset(record.measurement()) + " " + ToBase64(measurement.data(), 1) + "\n";
    for (const eventlog::DigestRef &digest : view.Digests(event)) {
      if (eventlog::FindAlgorithm(digest.alg) == nullptr) {
        throw std::runtime_error("the log's " + eventlog::BankName(digest.alg) +
                                 " digests cannot be computed here");
      }
      const Bytes forged = eventlog::Hash(digest.alg, measurement.data(), measurement.size());
      lines +=
          "patch " + offset(digest.digest) + " " + ToBase64(forged.data(), forged.size()) + "\n";
    }
    return lines;
  }
  throw std::runtime_error("the log holds no record of socket " + std::to_string(slot.socket) +
                           ", channel " + std::to_string(slot.channel) + ", DIMM " +
                           std::to_string(slot.dimm));
}

Attestation::Attestation(AttestSetup setup, std::function<void(const std::string &)> progress)
    : setup_(std::move(setup)), progress_(std::move(progress)) {
  fs::create_directories(setup_.folder);
}

bool Attestation::Done() const {
  return phase_ == Phase::kReceived || phase_ == Phase::kRefused || phase_ == Phase::kFailed;
}

bool Attestation::Received() const { return phase_ == Phase::kReceived; }

bool Attestation::Expected(const std::string &name) const {
  auto among = [&name](const auto &names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  switch (phase_) {
    case Phase::kKeys:
      return among(kKeyFiles);
    case Phase::kActivation:
      return name == "secret";
    case Phase::kQuote:
      return among(kQuoteFiles);
    default:
      return false;
  }
}

void Attestation::Fail(const std::string &why) {
  failure_ = OneLine(why);
  phase_ = Phase::kFailed;
  progress_("attestation failed: " + failure_);
}

std::string Attestation::Refuse(const std::string &why) {
  failure_ = OneLine(why);
  phase_ = Phase::kRefused;
  progress_("attestation refused: " + failure_);
  return "refuse " + failure_ + "\n";
}

std::string Attestation::Hear(const std::string &line, double at) {
  if (Done()) return "";
  last_heard_ = at;
  std::istringstream words(line);
  std::string word, rest;
  words >> word;
  std::getline(words, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (word == "data" || word == "done" || word == "file") {
    if (word == "file") {
      std::istringstream parts(rest);
      std::string name;
      long long size = -1;
      parts >> name >> size;
      if (!Expected(name)) return Refuse("the guest sent " + name + ", which is not asked for now");
      if (!receiving_.empty()) return Refuse("the guest began " + name + " within " + receiving_);
      if (size < 0 || (size_t)size > kMaxFileBytes) {
        return Refuse("the guest's " + name + " has no size, or more than 16 MiB");
      }
      receiving_ = name;
      receiving_size_ = (size_t)size;
      receiving_text_.clear();
      return "";
    }
    if (receiving_.empty()) return Refuse("the guest sent \"" + word + "\" outside a file");
    if (word == "data") {
      receiving_text_ += rest;
      if (receiving_text_.size() > (receiving_size_ + 2) / 3 * 4) {
        return Refuse("the guest's " + receiving_ + " is longer than the " +
                      std::to_string(receiving_size_) + " bytes it announced");
      }
      return "";
    }
    Bytes bytes;
    if (rest != receiving_) return Refuse("the guest ended " + rest + " within " + receiving_);
    if (!FromBase64(receiving_text_, &bytes) || bytes.size() != receiving_size_) {
      return Refuse("the guest's " + receiving_ + " is damaged: " + std::to_string(bytes.size()) +
                    " bytes, not the " + std::to_string(receiving_size_) + " it announced");
    }
    WriteBytes(Path(receiving_), bytes);
    files_[receiving_] = std::move(bytes);
    receiving_.clear();
    receiving_text_.clear();
    return "";
  }
  last_line_ = word;
  if (word == "fail") {
    Fail("the guest's agent failed: " + rest);
    return "";
  }
  if (phase_ == Phase::kStart && word == "begin") {
    times_["agent"] = at;
    phase_ = Phase::kKeys;
    progress_("attestation: the guest's agent makes an EK and an AK");
    return "";
  }
  if (phase_ == Phase::kKeys && word == "keys") return OnKeys(at);
  if (phase_ == Phase::kActivation && word == "ready") return OnReady(at);
  if (phase_ == Phase::kQuote && word == "end") {
    for (const char *name : kQuoteFiles) {
      if (!files_.count(name)) return Refuse(std::string("the guest sent no ") + name);
    }
    times_["quote"] = at;
    phase_ = Phase::kReceived;
    progress_("attestation: the quote and the log came back");
    return "";
  }
  return Refuse("the guest's agent said \"" + OneLine(line) + "\" out of turn");
}

std::string Attestation::OnKeys(double at) {
  times_["keys"] = at;
  for (const char *name : kKeyFiles) {
    if (!files_.count(name)) return Refuse(std::string("the guest sent no ") + name);
  }
  attest::CertificateCheck certificate;
  try {
    certificate = attest::CheckCertificateChain(files_["ek-cert.der"], ReadBytes(setup_.ca_file));
  } catch (const std::runtime_error &error) {
    certificate.problem = error.what();
  }
  steps_.push_back({"attestation: the EK certificate chains to the run's CA", certificate.verified,
                    certificate.verified
                        ? "subject \"" + certificate.subject + "\", issued by " +
                              certificate.issuer + ", chain ends at " + certificate.anchor
                        : certificate.problem});
  if (!certificate.verified) return Refuse("the EK certificate: " + certificate.problem);

  attest::PublicKey ek, ak;
  try {
    ek = attest::ReadPublicKey(files_["ek.pub"]);
  } catch (const attest::FormatError &error) {
    steps_.push_back({"attestation: the guest's EK is the key its certificate names", false,
                      std::string("ek.pub: ") + error.what()});
    return Refuse(std::string("ek.pub: ") + error.what());
  }
  const bool same_key = ek.der == certificate.public_key;
  steps_.push_back({"attestation: the guest's EK is the key its certificate names", same_key,
                    same_key ? ek.Description() + ", key SHA-256 " + attest::KeyFingerprint(ek)
                             : "the guest's EK has key SHA-256 " + attest::KeyFingerprint(ek) +
                                   "; the certificate names another key"});
  if (!same_key) return Refuse("the EK is not the certificate's key");
  const std::string ek_pem = attest::PublicKeyPem(ek);
  WriteBytes(Path("ek.pem"), Bytes(ek_pem.begin(), ek_pem.end()));

  std::string problem;
  try {
    ak = attest::ReadPublicKey(files_["ak.pub"]);
    problem = ak.from_tpm ? attest::AttestationKeyProblem(ak) : "not a TPM2B_PUBLIC";
  } catch (const attest::FormatError &error) {
    problem = error.what();
  }
  if (problem.empty()) ak_name_ = eventlog::HexBytes(ak.name);
  steps_.push_back({"attestation: the AK is a restricted signing key fixed to the TPM",
                    problem.empty(),
                    problem.empty() ? "AK " + ak_name_ + ", " + ak.Description() : problem});
  if (!problem.empty()) return Refuse("the AK: " + problem);
  const std::string ak_pem = attest::PublicKeyPem(ak);
  WriteBytes(Path("ak.pem"), Bytes(ak_pem.begin(), ak_pem.end()));

  // The credential for the AK's name as the host computes it from the
  // public area, never a name the guest gives.
  secret_ = RandomBytes(kSecretBytes);
  const std::string secret_file = Path("secret.host");
  WriteBytes(secret_file, secret_);
  chmod(secret_file.c_str(), 0600);
  fs::remove(Path("credential.blob"));
  const process::Result made =
      process::Run(setup_.makecredential,
                   {setup_.makecredential, "-T", "none", "-u", Path("ek.pub"), "-s", secret_file,
                    "-n", ak_name_, "-o", Path("credential.blob")},
                   kMakeCredentialLimit, setup_.folder, setup_.stop);
  fs::remove(secret_file);
  if (!made.ok() || !fs::is_regular_file(Path("credential.blob"))) {
    return Refuse("tpm2_makecredential " +
                  (made.finished ? process::ExitText(made.status) : std::string("timed out")) +
                  ": " + made.output);
  }
  times_["credential"] = at;
  phase_ = Phase::kActivation;
  progress_("attestation: the EK certificate and the keys hold; a credential made for the AK");
  return "credential\n" + Base64Lines(ReadBytes(Path("credential.blob")), "data ") + "end\n";
}

std::string Attestation::OnReady(double at) {
  times_["ready"] = at;
  const auto secret = files_.find("secret");
  const bool activated = secret != files_.end() && secret->second == secret_;
  steps_.push_back(
      {"attestation: the AK is bound to the EK: the guest's TPM activated the credential",
       activated,
       activated ? "the " + std::to_string(kSecretBytes) + "-byte secret came back " +
                       Seconds(at - times_["credential"]) + " after the credential went"
       : secret == files_.end() ? std::string("the guest returned no secret")
                                : "the guest returned " + std::to_string(secret->second.size()) +
                                      " bytes that are not the secret"});
  if (!activated) return Refuse("the credential's secret did not come back");

  // Chosen now: the guest has booted and proved its keys.
  const Bytes nonce = RandomBytes(kNonceBytes);
  nonce_hex_ = eventlog::HexBytes(nonce);
  WriteBytes(Path("nonce"), Bytes(nonce_hex_.begin(), nonce_hex_.end()));
  times_["nonce"] = at;
  std::string lines;
  if (setup_.forge) {
    try {
      lines = ForgedDimmPatches(setup_.forge_source(), *setup_.forge);
    } catch (const std::runtime_error &error) {
      return Refuse(std::string("--attest-forge-dimm: ") + error.what());
    }
    progress_("attestation: test equipment: the agent is told to forge a DIMM's record");
  }
  phase_ = Phase::kQuote;
  progress_("attestation: the credential was activated; the nonce chosen " + Seconds(at) +
            " after QEMU started");
  return lines + "quote " + nonce_hex_ + " " + Selection(setup_.banks) + " " +
         AgentSelection(setup_.banks) + "\n";
}

void Attestation::Wait(double at) {
  if (Done() || phase_ == Phase::kStart) return;
  if (at - last_heard_ > kSilenceSeconds) {
    Fail("the guest's agent said nothing for " + Seconds(kSilenceSeconds) + " after \"" +
         last_line_ + "\"");
  }
}

void Attestation::Abandon(const std::string &why) {
  if (Done()) return;
  const char *waiting = phase_ == Phase::kStart        ? "the guest's agent began"
                        : phase_ == Phase::kKeys       ? "the agent sent its keys"
                        : phase_ == Phase::kActivation ? "the agent activated the credential"
                                                       : "the quote came back";
  Fail(why + " before " + waiting);
}

std::string Attestation::Shown(std::string text) const {
  if (shown_.empty()) return text;
  for (const auto &[from, to] :
       {std::pair{setup_.ca_file, shown_ + "/ca.pem"}, std::pair{setup_.folder, shown_}}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

void Attestation::Verify(const verify::Reference &reference, const Bytes *dumped_log,
                         const std::string &shown) {
  if (!Received()) return;
  shown_ = shown;
  verified_ = true;
  const Bytes &log = files_.at("eventlog.bin");
  verify::Verification v = verify::VerifyLog(verify::Input(eventlog::Bytes(log)),
                                             verify::Format::kAuto, Path("eventlog.bin"));
  try {
    verify::CheckQuotes(
        v, {verify::LoadQuote(Path("quote.msg"), Path("quote.sig"), Path("ak.pub"), nonce_hex_)});
    verify::CheckEkCertificate(v, Path("ek-cert.der"), setup_.ca_file,
                               verify::ReadEkCertificate(Path("ek-cert.der"), setup_.ca_file));
  } catch (const std::runtime_error &error) {
    verify_error_ = Shown(error.what());
  }
  verify::CompareWithReference(v, reference);
  exit_status_ = verify_error_.empty() ? v.ExitStatus() : verify::kExitMalformed;
  head_ = v.attestation ? v.attestation->Head() : "";
  for (const verify::Finding &finding : v.findings) {
    findings_.push_back({verify::FindingKindName(finding.kind), Shown(finding.Text())});
  }
  const std::string report = Shown(verify::TextReport(v));
  WriteBytes(Path("report.txt"), Bytes(report.begin(), report.end()));
  if (dumped_log) {
    log_compared_ = true;
    log_matches_ = *dumped_log == log;
    if (!log_matches_) {
      size_t at = 0;
      while (at < log.size() && at < dumped_log->size() && log[at] == (*dumped_log)[at]) at++;
      log_difference_ = "the log sent with the quote (" + std::to_string(log.size()) +
                        " bytes) differs from COM3's (" + std::to_string(dumped_log->size()) +
                        " bytes) from byte " + std::to_string(at) + " on";
    }
  }
}

std::vector<Check> Attestation::Checks() const {
  std::vector<Check> checks = steps_;
  if (!Received()) {
    checks.push_back({"attestation: the exchange with the guest's agent went through", false,
                      !failure_.empty()         ? failure_
                      : phase_ == Phase::kStart ? "the guest's agent never began"
                                                : "it is not over"});
    return checks;
  }
  if (!verified_) return checks;
  std::string detail;
  if (!verify_error_.empty()) {
    detail = verify_error_;
  } else if (exit_status_ == verify::kExitAgree) {
    detail = head_ + "; the driver's events are the machine's";
  } else {
    detail = std::to_string(findings_.size()) + " finding(s): ";
    for (size_t i = 0; i < findings_.size() && i < 3; i++) {
      detail += (i ? "; " : "") + findings_[i].first + ": " + findings_[i].second;
    }
  }
  checks.push_back(
      {"attestation: the quote over the host's nonce attests the log, which agrees "
       "with the machine",
       verify_error_.empty() && exit_status_ == verify::kExitAgree, detail});
  if (log_compared_) {
    checks.push_back(
        {"attestation: the log sent with the quote is the one the other checks read", log_matches_,
         log_matches_ ? std::to_string(files_.at("eventlog.bin").size()) + " bytes, byte for byte"
                      : log_difference_});
  }
  return checks;
}

nlohmann::json Attestation::Json() const {
  nlohmann::json json;
  bool ok = Received() && verified_;
  for (const Check &check : Checks()) ok = ok && check.ok;
  json["ok"] = ok;
  json["ended"] = phase_ == Phase::kRefused  ? "refused"
                  : phase_ == Phase::kFailed ? "failed"
                  : !verified_               ? "not checked"
                  : ok                       ? "verified"
                                             : "findings";
  if (!failure_.empty()) json["detail"] = failure_;
  json["checked"] = nlohmann::json::array();
  for (const Check &check : Checks()) {
    json["checked"].push_back({{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}});
  }
  if (!ak_name_.empty()) json["ak"] = "AK " + ak_name_;
  if (!nonce_hex_.empty()) {
    json["nonce"] = nonce_hex_;
    json["quoted"] = Selection(setup_.banks);
  }
  json["times"] = times_;
  if (setup_.forge) {
    json["forged_dimm"] = {{"socket", setup_.forge->socket},
                           {"channel", setup_.forge->channel},
                           {"dimm", setup_.forge->dimm}};
  }
  if (verified_) {
    json["verifier"] = {{"exit_status", exit_status_}, {"attests", head_}};
    if (!verify_error_.empty()) json["verifier"]["error"] = verify_error_;
    json["findings"] = nlohmann::json::array();
    for (const auto &[kind, text] : findings_) {
      json["findings"].push_back({{"kind", kind}, {"text", text}});
    }
  }
  return json;
}

const std::vector<std::string> &AttestationFileNames() {
  static const std::vector<std::string> names = {"ek.pub",
                                                 "ek.pem",
                                                 "ek-cert.der",
                                                 "ca.pem",
                                                 "ak.pub",
                                                 "ak.pem",
                                                 "nonce",
                                                 "quote.msg",
                                                 "quote.sig",
                                                 "quote.pcrs",
                                                 "eventlog.bin",
                                                 "report.txt",
                                                 "keylime-quote.msg",
                                                 "keylime-quote.sig",
                                                 "keylime-quote.pcrs"};
  return names;
}

std::string AttestationFolderProblem(const std::string &folder) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() == fs::file_type::not_found) return "";
  if (error) return folder + ": " + error.message();
  if (status.type() != fs::file_type::directory) return folder + " is not a folder";
  const std::vector<std::string> &names = AttestationFileNames();
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end() ||
        entry->symlink_status().type() != fs::file_type::regular) {
      return folder + " holds " + name +
             ", which is no file of an attestation: the tool replaces only what it writes";
    }
  }
  return error ? folder + ": " + error.message() : "";
}

void InstallAttestation(const std::string &from, const std::string &ca_file,
                        const std::string &destination) {
  const std::string problem = AttestationFolderProblem(destination);
  if (!problem.empty()) throw std::runtime_error(problem);
  fs::create_directories(destination);
  for (const std::string &name : AttestationFileNames()) {
    const fs::path source = name == "ca.pem" ? fs::path(ca_file) : fs::path(from) / name;
    const fs::path target = fs::path(destination) / name;
    if (fs::is_regular_file(source)) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    } else {
      fs::remove(target);  // an earlier run's, which this one did not get to
    }
  }
}

}  // namespace ferncliff::qemu
