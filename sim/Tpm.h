// Simulated TPMs behind the firmware's TCG protocols: a TPM 2.0 with chosen
// PCR banks behind EFI_TCG2_PROTOCOL, and a TPM 1.2 (one SHA-1 bank) behind
// EFI_TCG_PROTOCOL. Each checks its input as firmware does, hashes with
// OpenSSL, extends its PCRs (24 per bank, from zero) and keeps its event
// log in memory, in the format handed to the operating system.
//
// A model exists apart from the machine; Install() publishes its protocol
// on a new handle (leave it uninstalled to model an absent protocol). It
// must outlive the machine's use of it. Every protocol function records
// its call ("Tcg2.HashLogExtendEvent", "Tcg.StatusCheck", ...) and honours
// the machine's fault injection under that name.
#pragma once

#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"

namespace sim {

class Machine;

using Bytes = std::vector<uint8_t>;

// An event log area of fixed capacity, at a fixed address, as firmware
// reserves it.
class LogArea {
 public:
  explicit LogArea(size_t capacity);
  // Appends a record; false (nothing written) when it does not fit.
  bool Append(const Bytes &record);
  uint64_t Base() const { return (uint64_t)(uintptr_t)memory_.get(); }
  // Address of the last record, 0 when the log is empty.
  uint64_t LastEntry() const { return empty() ? 0 : Base() + last_; }
  bool empty() const { return size_ == 0; }
  Bytes Contents() const { return Bytes(memory_.get(), memory_.get() + size_); }
  void WriteFile(const std::string &path) const;  // throws std::runtime_error

 private:
  std::unique_ptr<uint8_t[]> memory_;
  size_t capacity_;
  size_t size_ = 0;
  size_t last_ = 0;
};

class Tcg2Tpm {
 public:
  struct Options {
    // Active banks by algorithm identifier, in bank order.
    std::vector<uint16_t> banks = {TPM_ALG_SHA256, TPM_ALG_SHA384};
    // When set, every HashLogExtendEvent returns this status and does nothing.
    std::optional<EFI_STATUS> fail_status;
    size_t log_capacity = 64 * 1024;
  };

  // What one HashLogExtendEvent call was given, captured during the call.
  struct Call {
    uint64_t flags = 0;
    uint64_t data_to_hash = 0;
    uint64_t data_to_hash_len = 0;
    Bytes hashed;  // the bytes hashed (empty when the call was refused)
    // The EFI_TCG2_EVENT up to its Size, when the event header was readable.
    Bytes event;
    // The whole pool buffer the event starts, when it starts one.
    Bytes buffer;
    EFI_STATUS status = EFI_SUCCESS;
  };

  Tcg2Tpm();
  explicit Tcg2Tpm(Options options);  // throws std::invalid_argument for a bad bank list
  ~Tcg2Tpm();
  Tcg2Tpm(const Tcg2Tpm &) = delete;
  Tcg2Tpm &operator=(const Tcg2Tpm &) = delete;

  // Installs EFI_TCG2_PROTOCOL on a new handle; returns the handle.
  EFI_HANDLE Install(Machine &machine);
  EFI_TCG2_PROTOCOL *Protocol() { return &protocol_; }
  void SetFailStatus(std::optional<EFI_STATUS> status) { options_.fail_status = status; }

  // Told of every PCR extend (PCR index, bank, the digest extended) once the
  // model's PCR holds the new value; an empty function removes it. It runs
  // inside a firmware call, so it must not throw.
  using ExtendObserver = std::function<void(uint32_t pcr, uint16_t alg, const Bytes &digest)>;
  void SetExtendObserver(ExtendObserver observer) { extend_observer_ = std::move(observer); }

  const std::vector<uint16_t> &Banks() const { return options_.banks; }
  uint32_t ActivePcrBanks() const;  // EFI_TCG2_BOOT_HASH_ALG_* bits
  // The PCR of an active bank (throws std::out_of_range otherwise).
  const Bytes &Pcr(uint16_t alg, uint32_t index) const;
  const std::map<uint16_t, eventlog::PcrBank> &Pcrs() const { return pcrs_; }

  // The crypto-agile log, binary, as GetEventLog hands it over.
  Bytes Log() const { return log_.Contents(); }
  eventlog::CryptoAgileLog DecodedLog() const { return eventlog::DecodeCryptoAgileLog(Log()); }
  void WriteLog(const std::string &path) const { log_.WriteFile(path); }
  // The TCG 1.2-format log kept beside it while SHA-1 is active.
  Bytes Sha1FormatLog() const { return sha1_log_.Contents(); }
  bool LogTruncated() const { return truncated_; }

  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static Tcg2Tpm *From(EFI_TCG2_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *This,
                                         EFI_TCG2_BOOT_SERVICE_CAPABILITY *Capability);
  static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT Format,
                                       EFI_PHYSICAL_ADDRESS *Location,
                                       EFI_PHYSICAL_ADDRESS *LastEntry, BOOLEAN *Truncated);
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                              EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                              EFI_TCG2_EVENT *Event);
  static EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL *This, UINT32 InputSize, UINT8 *Input,
                                         UINT32 OutputSize, UINT8 *Output);
  static EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  static EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  static EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *This,
                                                        UINT32 *OperationPresent, UINT32 *Response);
  EFI_STATUS DoHashLogExtendEvent(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                  EFI_TCG2_EVENT *event, Call &call);

  EFI_TCG2_PROTOCOL protocol_{};
  Options options_;
  std::map<uint16_t, eventlog::PcrBank> pcrs_;
  LogArea log_;
  LogArea sha1_log_;
  bool truncated_ = false;
  std::vector<Call> calls_;
  ExtendObserver extend_observer_;
};

class Tcg12Tpm {
 public:
  struct Options {
    // When set, every HashLogExtendEvent returns this status and does nothing.
    std::optional<EFI_STATUS> fail_status;
    size_t log_capacity = 64 * 1024;
  };

  struct Call {
    uint64_t hash_data = 0;
    uint64_t hash_data_len = 0;
    uint32_t algorithm = 0;
    uint32_t event_number_in = 0;  // *EventNumber on entry
    Bytes hashed;
    // The TCG_PCR_EVENT (header and EventSize bytes) as it was on entry.
    Bytes event;
    Bytes buffer;  // the whole pool buffer the event starts, when it starts one
    EFI_STATUS status = EFI_SUCCESS;
  };

  Tcg12Tpm();
  explicit Tcg12Tpm(Options options);
  ~Tcg12Tpm();
  Tcg12Tpm(const Tcg12Tpm &) = delete;
  Tcg12Tpm &operator=(const Tcg12Tpm &) = delete;

  // Installs EFI_TCG_PROTOCOL on a new handle; returns the handle.
  EFI_HANDLE Install(Machine &machine);
  EFI_TCG_PROTOCOL *Protocol() { return &protocol_; }
  void SetFailStatus(std::optional<EFI_STATUS> status) { options_.fail_status = status; }

  const Bytes &Pcr(uint32_t index) const { return pcrs_.at(index); }
  const eventlog::PcrBank &Pcrs() const { return pcrs_; }
  // The SHA-1 log, binary (TCG_PCR_EVENT records).
  Bytes Log() const { return log_.Contents(); }
  eventlog::Sha1Log DecodedLog() const { return eventlog::DecodeSha1Log(Log()); }
  void WriteLog(const std::string &path) const { log_.WriteFile(path); }

  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static Tcg12Tpm *From(EFI_TCG_PROTOCOL *This);
  static EFI_STATUS EFIAPI StatusCheck(EFI_TCG_PROTOCOL *This,
                                       TCG_EFI_BOOT_SERVICE_CAPABILITY *Capability,
                                       UINT32 *FeatureFlags, EFI_PHYSICAL_ADDRESS *Location,
                                       EFI_PHYSICAL_ADDRESS *LastEntry);
  static EFI_STATUS EFIAPI HashAll(EFI_TCG_PROTOCOL *This, UINT8 *Data, UINT64 Length,
                                   TCG_ALGORITHM_ID AlgorithmId, UINT64 *HashedLength,
                                   UINT8 **Result);
  static EFI_STATUS EFIAPI LogEvent(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *Event,
                                    UINT32 *EventNumber, UINT32 Flags);
  static EFI_STATUS EFIAPI PassThroughToTpm(EFI_TCG_PROTOCOL *This, UINT32 InputSize, UINT8 *Input,
                                            UINT32 OutputSize, UINT8 *Output);
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData,
                                              UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                              TCG_PCR_EVENT *Event, UINT32 *EventNumber,
                                              EFI_PHYSICAL_ADDRESS *LastEntry);
  EFI_STATUS DoHashLogExtendEvent(EFI_PHYSICAL_ADDRESS data, UINT64 length, TCG_ALGORITHM_ID alg,
                                  TCG_PCR_EVENT *event, UINT32 *number,
                                  EFI_PHYSICAL_ADDRESS *last_entry, Call &call);

  EFI_TCG_PROTOCOL protocol_{};
  Options options_;
  eventlog::PcrBank pcrs_;
  LogArea log_;
  uint32_t logged_ = 0;
  std::vector<Call> calls_;
};

}  // namespace sim
