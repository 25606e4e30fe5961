// ferncliff-qemu --attest: the host's side of remote attestation with the
// guest's agent (harness/linux/attest), as a verifier elsewhere holds a
// server to it. Before it makes a credential the host checks that the EK
// certificate chains to the run's CA, that the EK the guest sent is the key
// the certificate names, and that the AK is a restricted signing key fixed
// to its TPM. The credential, made with the EK for the AK's name, only the
// TPM holding both can activate; the nonce is chosen only once the guest
// has returned the credential's secret. The quote and the log that come
// back are checked by the verifier's library against the machine.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/ferncliff-qemu/Check.h"
#include "tools/ferncliff-qemu/GuestPeer.h"
#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::qemu {

// A DIMM's place, as the driver's record gives it.
struct DimmSlot {
  unsigned socket = 0, channel = 0, dimm = 0;
};
// "S:C:D" (each 0-255); throws std::invalid_argument for anything else.
DimmSlot ParseDimmSlot(const std::string &text);

// Test equipment (--attest-forge-dimm): the lines that have the agent
// change its log as a forger would ("patch OFFSET BASE64"): the first byte
// of the DIMM's measurement in its record, and each of the event's digests
// recomputed over the changed measurement, so that the event agrees with
// itself and only the quote and the machine can tell. Throws
// std::runtime_error when the log is unreadable or holds no record of the
// DIMM.
std::string ForgedDimmPatches(const std::vector<uint8_t> &log, const DimmSlot &slot);

// The files DIR/attestation/ holds: what the guest sent (ek.pub,
// ek-cert.der, ak.pub, quote.msg, quote.sig, quote.pcrs, eventlog.bin, and
// keylime-quote.msg, .sig and .pcrs: the one-bank quote of PCRs 0-9 and 14
// that a Keylime verifier takes), the host's nonce, the keys as PEM, the
// run's CA (ca.pem) and the verifier's report (report.txt).
const std::vector<std::string> &AttestationFileNames();
// Why `folder` cannot take them ("" when it can): it is not a folder, or it
// holds something else than those files.
std::string AttestationFolderProblem(const std::string &folder);
// Puts the files of the exchange's folder `from` and the CA into
// `destination` (made when missing); those this run did not make are
// removed there, nothing else is touched.
void InstallAttestation(const std::string &from, const std::string &ca_file,
                        const std::string &destination);

struct AttestSetup {
  std::string folder;           // the exchanged files go here (made when missing)
  std::string ca_file;          // the run's CA, which the EK certificate must chain to
  std::string makecredential;   // the host's tpm2_makecredential
  std::vector<uint16_t> banks;  // quoted, PCRs 0-7 of each
  // Test equipment: the DIMM to forge, and the log a forger starts from
  // (COM3's), which throws std::runtime_error when there is none.
  std::optional<DimmSlot> forge;
  std::function<std::vector<uint8_t>()> forge_source;
  const std::atomic<bool> *stop = nullptr;
};

class Attestation : public GuestPeer {
 public:
  Attestation(AttestSetup setup, std::function<void(const std::string &)> progress);

  std::string Hear(const std::string &line, double at) override;
  void Wait(double at) override;
  bool Done() const override;
  // `why`: "QEMU exited with status 0", said before what was awaited.
  void Abandon(const std::string &why) override;

  // The guest sent the quote and the log.
  bool Received() const;
  // Checks the quote, the EK certificate and the log that came back with
  // the verifier's library, the log against `reference`, and whether it is
  // `dumped_log` (COM3's; null when there is none). Findings name the
  // files by `shown` (the output folder's attestation/) instead of the
  // work folder. Writes report.txt (the verifier's report).
  void Verify(const verify::Reference &reference, const std::vector<uint8_t> *dumped_log,
              const std::string &shown);

  // Each step the host took and what it found, as checks of the run.
  std::vector<Check> Checks() const;
  // result.json's "attestation": what was checked and how it ended.
  nlohmann::json Json() const;

 private:
  enum class Phase { kStart, kKeys, kActivation, kQuote, kReceived, kRefused, kFailed };

  std::string OnKeys(double at);
  std::string OnReady(double at);
  std::string Refuse(const std::string &why);
  void Fail(const std::string &why);
  bool Expected(const std::string &name) const;
  std::string Path(const std::string &name) const { return setup_.folder + "/" + name; }
  std::string Shown(std::string text) const;

  AttestSetup setup_;
  std::function<void(const std::string &)> progress_;
  Phase phase_ = Phase::kStart;
  std::string failure_;
  double last_heard_ = 0;
  std::string last_line_;
  // The file being received: its name, the size the guest gave, its text.
  std::string receiving_, receiving_text_;
  size_t receiving_size_ = 0;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::vector<Check> steps_;
  std::vector<uint8_t> secret_;
  std::string ak_name_, nonce_hex_;
  std::map<std::string, double> times_;
  // After Verify.
  std::string shown_;
  bool verified_ = false;
  int exit_status_ = 0;
  std::string verify_error_, head_;
  std::vector<std::pair<std::string, std::string>> findings_;  // kind, text
  bool log_compared_ = false, log_matches_ = false;
  std::string log_difference_;
};

}  // namespace ferncliff::qemu
