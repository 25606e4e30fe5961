// The TCG2 model on a real TPM 2.0 emulator (swtpm), for --tpm swtpm.
#pragma once

#include <sys/types.h>

#include <tss2/tss2_common.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "eventlog/EventLog.h"
#include "tools/ferncliff-sim/Boot.h"

struct ESYS_CONTEXT;
struct TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

namespace ferncliff {

struct SwtpmOptions {
  // The emulator: a file name looked up in PATH, or a path.
  std::string program = "swtpm";
  // Bound on the wait for the emulator to answer on its control channel.
  unsigned start_timeout_ms = 5000;
  // Bound on every TPM command: an emulator that stops answering ends the
  // run with an error instead of hanging it.
  unsigned command_timeout_ms = 10000;
};

// Starts swtpm in a private temporary folder, allocates the model's banks,
// mirrors every extend of the model to it, and after the boot reads PCR 2
// back and compares it with the model and with the replay of the log. The
// emulator is stopped and the folder removed when the backend is destroyed,
// which must happen after the boot (the model calls into it while the
// driver measures), and when the tool is ended by SIGINT, SIGTERM or SIGHUP
// while the emulator runs.
class SwtpmBackend : public Tcg2Backend {
 public:
  explicit SwtpmBackend(SwtpmOptions options = {});
  ~SwtpmBackend() override;
  SwtpmBackend(const SwtpmBackend &) = delete;
  SwtpmBackend &operator=(const SwtpmBackend &) = delete;

  // Starts the emulator with exactly the model's banks and hooks the model's
  // extends; throws std::runtime_error when swtpm is missing, does not start
  // or answer, or cannot allocate those banks.
  void Attach(sim::Tcg2Tpm &tpm) override;
  // Throws std::runtime_error when an extend could not be mirrored, or when
  // PCR 2 of a bank differs between the emulator, the model and the log.
  void Verify(sim::Tcg2Tpm &tpm) override;
  // "swtpm 0.7.1 (UNIX socket)": the emulator's version once attached.
  std::string Name() const override;

  // A PCR as the emulator holds it; throws std::runtime_error when it
  // cannot be read (not attached, bank not allocated).
  sim::Bytes ReadPcr(uint16_t alg, uint32_t index);
  // The emulator's process id since Attach started it (it stays set after
  // the emulator stopped), or -1.
  pid_t pid() const { return pid_; }
  // The private folder holding the sockets and the TPM state ("" before
  // Attach); it is gone once the backend is destroyed.
  const std::string &folder() const { return folder_; }
  // Extends sent to the emulator so far.
  unsigned extends() const { return extends_; }

 private:
  void Start();
  void WaitUntilAnswering();
  void Connect();
  void AllocateBanks(const std::vector<uint16_t> &banks);
  void Mirror(uint32_t pcr, uint16_t alg, const sim::Bytes &digest);
  // Waits for a started TPM command (its _Async result) to finish, within
  // command_timeout_ms; past it the emulator is ended and the result is
  // TSS2_TCTI_RC_TRY_AGAIN.
  TSS2_RC Await(TSS2_RC started, const std::function<TSS2_RC()> &finish);
  // Sends one command on the control channel; returns the reply's result
  // word. Throws std::runtime_error when the emulator does not answer.
  uint32_t Control(uint32_t command, const sim::Bytes &payload, size_t reply_size,
                   unsigned timeout_ms);
  void Stop();
  std::string Output() const;

  SwtpmOptions options_;
  std::string version_;
  std::string folder_;
  std::string socket_path_;
  pid_t pid_ = -1;
  bool running_ = false;
  TSS2_TCTI_OPAQUE_CONTEXT_BLOB *tcti_ = nullptr;
  ESYS_CONTEXT *esys_ = nullptr;
  bool attached_ = false;
  unsigned extends_ = 0;
  std::string mirror_error_;
  struct sigaction old_sigpipe_ {};
  bool sigpipe_changed_ = false;
};

// The --tpm swtpm back end with default options (see SwtpmBackend).
std::unique_ptr<SwtpmBackend> MakeSwtpmBackend();

}  // namespace ferncliff
