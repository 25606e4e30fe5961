/*
 * Simulates two TPM protocols: a TCG2 one with a choice of PCR banks and two log formats, and an
 * older TCG one with SHA-1 PCRs and a single log. A driver's call lands in a static function that
 * first allows an injected failure and ends by recording its result; those that need the model
 * find it by its This pointer in a shared registry. Measurements go on to DoHashLogExtendEvent,
 * which checks the caller's buffers, copies the event, hashes the data and updates PCRs and logs.
 * Models enter the registry when constructed and leave it when destroyed, so one must outlive the
 * calls made to it.
 */
#include "sim/Tpm.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sim/Format.h"
#include "sim/Machine.h"
#include "sim/Memcheck.h"
#include "sim/PlatformGuids.h"

namespace sim {

namespace {

constexpr uint32_t kMaxPcrIndex = eventlog::kPcrCount - 1;
// EFI_TCG2_BOOT_SERVICE_CAPABILITY of structure version 1.0 ends after
// ManufacturerID; 1.1 adds NumberOfPCRBanks and ActivePcrBanks.
constexpr uint8_t kCapability10Size = OFFSET_OF(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks);
constexpr uint8_t kCapability11Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
constexpr UINT16 kMaxCommandSize = 4096;
constexpr UINT32 kManufacturerId = SIGNATURE_32('S', 'I', 'M', ' ');

// Live models by the address of their protocol structure, so that a This
// pointer that is not one of ours is refused instead of followed.
std::map<const void *, void *> &Registry() {
  // One map serves both TPM classes, hence the void pointers, which each From casts back to its
  // own class. A function-local static is built on first use, so it is ready whenever the first
  // model is constructed.
  static std::map<const void *, void *> registry;
  return registry;
}

Machine &M() { return *Machine::Current(); }

// Applies fault injection; true (and *status set) when the call must fail.
bool Injected(const char *name, EFI_STATUS *status) { return M().BeginCall(name, status); }

// The protocol functions return through this on each of their paths, so the trace holds the same
// status that the caller sees.
EFI_STATUS Done(const char *name, const std::string &detail, EFI_STATUS status) {
  M().RecordCall(name, detail, status);
  return status;
}

// Bytes from `address` to the end of the pool buffer holding it; SIZE_MAX
// when the address is not in pool memory (stack, static data).
size_t PoolRoom(const void *address) {
  const auto &pool = M().LivePool();
  // upper_bound finds the first buffer that starts after the address, so the one before it is the
  // only candidate. With a buffer of 0x20 bytes at 0x1000, address 0x1008 has 0x18 bytes left,
  // while 0x1020 is already outside it and gives SIZE_MAX.
  auto it = pool.upper_bound(const_cast<void *>(address));
  if (it == pool.begin()) return SIZE_MAX;
  --it;
  const uint8_t *start = static_cast<const uint8_t *>(it->first);
  const uint8_t *at = static_cast<const uint8_t *>(address);
  if (at >= start + it->second.size) return SIZE_MAX;
  return (size_t)(start + it->second.size - at);
}

// The whole pool buffer starting at `address`, or nothing.
Bytes PoolBufferAt(const void *address) {
  const auto &pool = M().LivePool();
  // Matches a start address only: an event placed in the middle of an allocation gives an empty
  // result here, although PoolRoom does measure such an address.
  auto it = pool.find(const_cast<void *>(address));
  if (it == pool.end()) return {};
  const uint8_t *start = static_cast<const uint8_t *>(address);
  return Bytes(start, start + it->second.size);
}

// False when a buffer the caller passed is shorter than it claims: the
// simulator notices the over-read a real TPM driver would make.
bool CallerBufferHolds(const char *name, const void *address, uint64_t length, const char *what) {
  // A length that exactly fills the remaining room passes. Outside the pool PoolRoom answers
  // SIZE_MAX, so in practice this limits pool buffers only.
  if (length > PoolRoom(address)) {
    M().FirmwareError(std::string(name) + ": " + what + " of " + std::to_string(length) +
                      " bytes runs past its pool buffer");
    return false;
  }
  return true;
}

// Under memcheck, every byte handed to the TPM must have been written: the
// log and the PCRs keep whatever it holds.
void CheckDefined(const char *name, const void *start, uint64_t size, const char *what) {
  // A result below size is the offset of an unwritten byte. It is reported as a firmware error,
  // but nothing is returned, so the measurement carries on.
  size_t bad = FirstUndefinedByte(start, size);
  if (bad < size) {
    M().FirmwareError(std::string(name) + ": byte " + std::to_string(bad) + " of the " + what +
                      " (" + std::to_string(size) + " bytes) is not initialised");
  }
}

// Takes a copy, so a recorded call stays readable after the caller changes or frees its buffer.
// Length 0 gives an empty result without touching the address, which may then be null.
Bytes Read(uint64_t address, uint64_t length) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>((uintptr_t)address);
  return length == 0 ? Bytes() : Bytes(start, start + length);
}

}  // namespace

// --- LogArea ---

LogArea::LogArea(size_t capacity) : memory_(new uint8_t[capacity]()), capacity_(capacity) {}

// Compares with the space left instead of adding sizes, so a huge record cannot overflow the test.
// A record that does not fit changes nothing, last_ included. Otherwise last_ takes the old end of
// the log: at size_ 100, a 40-byte record gives last_ 100 and size_ 140.
bool LogArea::Append(const Bytes &record) {
  if (record.size() > capacity_ - size_) return false;
  std::memcpy(memory_.get() + size_, record.data(), record.size());
  last_ = size_;
  size_ += record.size();
  return true;
}

void LogArea::WriteFile(const std::string &path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(memory_.get()), (std::streamsize)size_);
  // Closing pushes out the buffered bytes, so a write that fails only at that point still shows in
  // the state tested next.
  out.close();
  if (!out) throw std::runtime_error("cannot write the event log to " + path);
}

// --- Tcg2Tpm ---

Tcg2Tpm::Tcg2Tpm() : Tcg2Tpm(Options{}) {}

// The logs read their capacity from options_, because the parameter has been moved from by then.
// This needs options_ to be declared ahead of both logs in the class, as members are initialised
// in declaration order.
Tcg2Tpm::Tcg2Tpm(Options options)
    : options_(std::move(options)), log_(options_.log_capacity), sha1_log_(options_.log_capacity) {
  if (options_.banks.empty()) throw std::invalid_argument("a TPM 2.0 needs an active PCR bank");
  for (uint16_t id : options_.banks) {
    const eventlog::HashAlgorithm *algorithm = eventlog::FindAlgorithm(id);
    if (algorithm == nullptr) throw std::invalid_argument("unsupported bank " + Hex(id));
    if (pcrs_.count(id)) throw std::invalid_argument("bank " + Hex(id) + " listed twice");
    // Indexing with a new id creates the bank's entry, which is what lets the count test above
    // notice a repeated id. Each PCR starts as zero bytes, as many as the bank's digest has.
    for (Bytes &pcr : pcrs_[id]) pcr.assign(algorithm->digest_size, 0);
  }
  // The TCG2 log opens with an event describing the banks, so it must go in before any
  // measurement. The SHA-1 log gets no such header.
  if (!log_.Append(eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor(options_.banks)))) {
    throw std::invalid_argument("event log capacity below the header event");
  }
  protocol_.GetCapability = GetCapability;
  protocol_.GetEventLog = GetEventLog;
  protocol_.HashLogExtendEvent = HashLogExtendEvent;
  protocol_.SubmitCommand = SubmitCommand;
  protocol_.GetActivePcrBanks = GetActivePcrBanks;
  protocol_.SetActivePcrBanks = SetActivePcrBanks;
  protocol_.GetResultOfSetActivePcrBanks = GetResultOfSetActivePcrBanks;
  // Registered last: if a check above throws, the destructor does not run, and an earlier entry
  // would stay behind pointing at a model that was never finished.
  Registry()[&protocol_] = this;
}

// Without this, the registry would still map the address to a destroyed model, and From would hand
// that out.
Tcg2Tpm::~Tcg2Tpm() { Registry().erase(&protocol_); }

EFI_HANDLE Tcg2Tpm::Install(Machine &machine) {
  return machine.InstallProtocol(kTcg2ProtocolGuid, &protocol_);
}

// Bank ids are not bitmap bits, so each id is translated to its boot_hash flag. FindAlgorithm
// cannot give null here, since the constructor refused ids it does not know.
uint32_t Tcg2Tpm::ActivePcrBanks() const {
  uint32_t bitmap = 0;
  for (uint16_t id : options_.banks) bitmap |= eventlog::FindAlgorithm(id)->boot_hash;
  return bitmap;
}

// An inactive bank or an index out of range throws std::out_of_range instead of adding an entry.
const Bytes &Tcg2Tpm::Pcr(uint16_t alg, uint32_t index) const { return pcrs_.at(alg).at(index); }

// Compares the address only and reads nothing through This, so a stray pointer gives null, which
// callers turn into EFI_INVALID_PARAMETER.
Tcg2Tpm *Tcg2Tpm::From(EFI_TCG2_PROTOCOL *This) {
  auto it = Registry().find(This);
  return it == Registry().end() ? nullptr : static_cast<Tcg2Tpm *>(it->second);
}

EFI_STATUS EFIAPI Tcg2Tpm::GetCapability(EFI_TCG2_PROTOCOL *This,
                                         EFI_TCG2_BOOT_SERVICE_CAPABILITY *Capability) {
  const char *name = "Tcg2.GetCapability";
  std::string detail = Capability ? "size=" + std::to_string(Capability->Size) : "null";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, detail + " (injected)", status);
  Tcg2Tpm *self = From(This);
  if (self == nullptr || Capability == nullptr) return Done(name, detail, EFI_INVALID_PARAMETER);
  // On entry Size says how much the caller's buffer holds. When even the 1.0 layout does not fit,
  // only Size is written, with the full size, so the caller can allocate that much and ask again.
  if (Capability->Size < kCapability10Size) {
    Capability->Size = kCapability11Size;
    return Done(name, detail, EFI_BUFFER_TOO_SMALL);
  }
  EFI_TCG2_BOOT_SERVICE_CAPABILITY record{};
  record.Size = kCapability11Size;
  record.StructureVersion = {1, 1};
  record.ProtocolVersion = {1, 1};
  // Counts each algorithm the simulator knows, whereas ActivePcrBanks below covers only the banks
  // this TPM was constructed with; the two may differ.
  for (const eventlog::HashAlgorithm &algorithm : eventlog::Algorithms()) {
    record.HashAlgorithmBitmap |= algorithm.boot_hash;
    record.NumberOfPCRBanks++;
  }
  record.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  record.TPMPresentFlag = TRUE;
  record.MaxCommandSize = kMaxCommandSize;
  record.MaxResponseSize = kMaxCommandSize;
  record.ManufacturerID = kManufacturerId;
  record.ActivePcrBanks = self->ActivePcrBanks();
  // A caller built for structure version 1.0 gets that version, and
  // nothing is written past its smaller record.
  if (Capability->Size < kCapability11Size) {
    record.Size = kCapability10Size;
    record.StructureVersion = {1, 0};
    record.ProtocolVersion = {1, 0};
  }
  std::memcpy(Capability, &record, record.Size);
  return Done(name, detail + " version=1." + std::to_string(record.StructureVersion.Minor),
              EFI_SUCCESS);
}

EFI_STATUS EFIAPI Tcg2Tpm::GetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT Format,
                                       EFI_PHYSICAL_ADDRESS *Location,
                                       EFI_PHYSICAL_ADDRESS *LastEntry, BOOLEAN *Truncated) {
  const char *name = "Tcg2.GetEventLog";
  std::string detail = "format=" + Hex(Format);
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, detail + " (injected)", status);
  Tcg2Tpm *self = From(This);
  if (self == nullptr || Location == nullptr || LastEntry == nullptr || Truncated == nullptr) {
    return Done(name, detail, EFI_INVALID_PARAMETER);
  }
  // Staying null is not an error: the call then succeeds with both addresses 0. The truncated_
  // flag is shared by the two formats, so a record lost from either log is reported for both.
  const LogArea *log = nullptr;
  if (Format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    log = &self->log_;
  } else if (Format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    // That format holds SHA-1 digests only: without a SHA-1 bank it is empty.
    if (self->pcrs_.count(TPM_ALG_SHA1)) log = &self->sha1_log_;
  } else {
    return Done(name, detail, EFI_INVALID_PARAMETER);
  }
  *Location = log ? log->Base() : 0;
  *LastEntry = log ? log->LastEntry() : 0;
  *Truncated = self->truncated_;
  return Done(name, detail + " location=" + Hex(*Location) + " last=" + Hex(*LastEntry),
              EFI_SUCCESS);
}

EFI_STATUS EFIAPI Tcg2Tpm::HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                              EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                              EFI_TCG2_EVENT *Event) {
  const char *name = "Tcg2.HashLogExtendEvent";
  std::string detail =
      "flags=" + Hex(Flags) + " data=" + Hex(DataToHash) + " len=" + std::to_string(DataToHashLen);
  // The trace reads the event before anything has been validated, so it first makes sure a pool
  // buffer has room for the fixed fields. The minus one leaves out the one-byte Event array that
  // ends the structure: 4 bytes of Size and 14 of header make 18.
  if (Event != nullptr && PoolRoom(Event) >= sizeof(EFI_TCG2_EVENT) - 1) {
    detail += " size=" + std::to_string(Event->Size) +
              " pcr=" + std::to_string(Event->Header.PCRIndex) +
              " type=" + Hex(Event->Header.EventType);
  }
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, detail + " (injected)", status);
  Tcg2Tpm *self = From(This);
  if (self == nullptr) return Done(name, detail, EFI_INVALID_PARAMETER);
  // From here on the call is kept in calls_ whatever its result. Injected failures and an unknown
  // This have returned already and leave no entry there.
  Call call;
  call.flags = Flags;
  call.data_to_hash = DataToHash;
  call.data_to_hash_len = DataToHashLen;
  // A configured fail_status replaces the whole operation: the entry keeps the arguments but no
  // event or hashed bytes, and PCRs and logs stay unchanged.
  if (self->options_.fail_status) {
    status = *self->options_.fail_status;
  } else {
    status = self->DoHashLogExtendEvent(Flags, DataToHash, DataToHashLen, Event, call);
  }
  call.status = status;
  self->calls_.push_back(std::move(call));
  return Done(name, detail, status);
}

// Failures up to the extend loop leave PCRs and logs alone. A full log is found only after the
// loop, so that failure comes with the PCRs already changed. The call argument is filled in along
// the way, and what it holds shows how far a refused request got.
EFI_STATUS Tcg2Tpm::DoHashLogExtendEvent(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                         EFI_TCG2_EVENT *event, Call &call) {
  const char *name = "Tcg2.HashLogExtendEvent";
  // Null data is accepted with length 0, which measures the hash of empty input.
  if (event == nullptr || (data == 0 && length != 0)) return EFI_INVALID_PARAMETER;
  // The header must be there before any of its fields is believed.
  if (!CallerBufferHolds(name, event, OFFSET_OF(EFI_TCG2_EVENT, Event), "event header")) {
    return EFI_INVALID_PARAMETER;
  }
  // Saved ahead of the field checks, so an event refused for a bad size or PCR index can still be
  // inspected.
  call.buffer = PoolBufferAt(event);
  // Size counts the whole structure, itself included, so 18 is the least: an event without data.
  // This keeps the subtraction of data_start below from wrapping, and the exact HeaderSize test
  // makes that fixed offset the right place for the data. The index limit guards the PCR access
  // further down.
  if (event->Size < event->Header.HeaderSize + sizeof(UINT32) ||
      event->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      event->Header.PCRIndex > kMaxPcrIndex) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CallerBufferHolds(name, event, event->Size, "event") ||
      (data != 0 && !CallerBufferHolds(name, (const void *)(uintptr_t)data, length, "data"))) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t data_start = OFFSET_OF(EFI_TCG2_EVENT, Event);
  CheckDefined(name, event, data_start, "event header");
  CheckDefined(name, (const uint8_t *)event + data_start, event->Size - data_start, "event data");
  CheckDefined(name, (const void *)(uintptr_t)data, length, "data to hash");
  // Copied before the image test, so a refused PE/COFF request still shows its event, though no
  // hashed bytes.
  call.event = Read((uintptr_t)event, event->Size);
  if (flags & PE_COFF_IMAGE) return EFI_UNSUPPORTED;  // image hashing is not modelled

  call.hashed = Read(data, length);
  const uint32_t pcr = event->Header.PCRIndex;
  eventlog::Event2 record;
  record.pcr = pcr;
  record.type = event->Header.EventType;
  // Drops the 18 fixed bytes: an event of Size 22 logs 4 bytes of data.
  record.data.assign(call.event.begin() + OFFSET_OF(EFI_TCG2_EVENT, Event), call.event.end());
  Bytes sha1_digest;
  // The same data is hashed once per active bank and extended into the same PCR index in each. The
  // new value is computed from the old one, so the order of measurements matters.
  for (uint16_t id : options_.banks) {
    Bytes digest = eventlog::Hash(id, call.hashed.data(), call.hashed.size());
    pcrs_[id][pcr] = eventlog::Extend(id, pcrs_[id][pcr], digest);
    if (extend_observer_) extend_observer_(pcr, id, digest);
    // Copied aside for the second log before the next line moves the digest into the record.
    if (id == TPM_ALG_SHA1) sha1_digest = digest;
    record.digests.push_back({id, std::move(digest)});
  }
  // The PCRs have been updated at this point; such a request simply leaves no record in either
  // log.
  if (flags & EFI_TCG2_EXTEND_ONLY) return EFI_SUCCESS;

  bool logged = log_.Append(eventlog::EncodeEvent2(record));
  // An empty digest means that no SHA-1 bank is active, so the older format has nothing to hold.
  if (!sha1_digest.empty()) {
    eventlog::Sha1Event sha1_record;
    sha1_record.pcr = pcr;
    sha1_record.type = record.type;
    sha1_record.digest = sha1_digest;
    sha1_record.data = record.data;
    // Append stands left of the && so that it runs even when the first log was full; the other way
    // round, short-circuiting would skip this record too.
    logged = sha1_log_.Append(eventlog::EncodeSha1Event(sha1_record)) && logged;
  }
  if (!logged) {
    // The extend stands; only the record is lost, and the log says so.
    truncated_ = true;
    // A caller that repeats the call after this status extends the PCRs a second time.
    return EFI_VOLUME_FULL;
  }
  return EFI_SUCCESS;
}

// Commands are not modelled: This is not looked up, Output is not written, and without an injected
// status the answer is EFI_UNSUPPORTED.
EFI_STATUS EFIAPI Tcg2Tpm::SubmitCommand(EFI_TCG2_PROTOCOL *This, UINT32 InputSize, UINT8 *Input,
                                         UINT32 OutputSize, UINT8 *Output) {
  const char *name = "Tcg2.SubmitCommand";
  std::string detail = "in=" + std::to_string(InputSize) + " out=" + std::to_string(OutputSize);
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, detail + " (injected)", status);
  return Done(name, detail, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Tcg2Tpm::GetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks) {
  const char *name = "Tcg2.GetActivePcrBanks";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  Tcg2Tpm *self = From(This);
  if (self == nullptr || ActivePcrBanks == nullptr) return Done(name, "", EFI_INVALID_PARAMETER);
  *ActivePcrBanks = self->ActivePcrBanks();
  return Done(name, Hex(*ActivePcrBanks), EFI_SUCCESS);
}

// The request is recorded and refused, so the active banks remain those given to the constructor.
EFI_STATUS EFIAPI Tcg2Tpm::SetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks) {
  const char *name = "Tcg2.SetActivePcrBanks";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, Hex(ActivePcrBanks) + " (injected)", status);
  return Done(name, Hex(ActivePcrBanks), EFI_UNSUPPORTED);
}

// Neither output is written, so a caller must look at the status before reading them.
EFI_STATUS EFIAPI Tcg2Tpm::GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *This,
                                                        UINT32 *OperationPresent,
                                                        UINT32 *Response) {
  const char *name = "Tcg2.GetResultOfSetActivePcrBanks";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  return Done(name, "", EFI_UNSUPPORTED);
}

// --- Tcg12Tpm ---

Tcg12Tpm::Tcg12Tpm() : Tcg12Tpm(Options{}) {}

// Each PCR starts as 20 zero bytes. The log gets no header event, so unlike the TCG2 model no
// capacity is refused here. As there, options_ has to be declared before log_.
Tcg12Tpm::Tcg12Tpm(Options options) : options_(std::move(options)), log_(options_.log_capacity) {
  for (Bytes &pcr : pcrs_) pcr.assign(eventlog::kSha1DigestSize, 0);
  protocol_.StatusCheck = StatusCheck;
  protocol_.HashAll = HashAll;
  protocol_.LogEvent = LogEvent;
  protocol_.PassThroughToTpm = PassThroughToTpm;
  protocol_.HashLogExtendEvent = HashLogExtendEvent;
  Registry()[&protocol_] = this;
}

Tcg12Tpm::~Tcg12Tpm() { Registry().erase(&protocol_); }

EFI_HANDLE Tcg12Tpm::Install(Machine &machine) {
  return machine.InstallProtocol(kTcgProtocolGuid, &protocol_);
}

Tcg12Tpm *Tcg12Tpm::From(EFI_TCG_PROTOCOL *This) {
  auto it = Registry().find(This);
  return it == Registry().end() ? nullptr : static_cast<Tcg12Tpm *>(it->second);
}

EFI_STATUS EFIAPI Tcg12Tpm::StatusCheck(EFI_TCG_PROTOCOL *This,
                                        TCG_EFI_BOOT_SERVICE_CAPABILITY *Capability,
                                        UINT32 *FeatureFlags, EFI_PHYSICAL_ADDRESS *Location,
                                        EFI_PHYSICAL_ADDRESS *LastEntry) {
  const char *name = "Tcg.StatusCheck";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  Tcg12Tpm *self = From(This);
  if (self == nullptr) return Done(name, "", EFI_INVALID_PARAMETER);
  // Each output of this call is optional, and a null pointer just skips that one. Clearing the
  // structure first leaves zero in the fields not set below.
  if (Capability != nullptr) {
    *Capability = {};
    Capability->Size = sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY);
    Capability->StructureVersion = {1, 2, 0, 0};
    Capability->ProtocolSpecVersion = {1, 2, 0, 0};
    Capability->HashAlgorithmBitmap = 1;  // SHA-1
    Capability->TPMPresentFlag = TRUE;
    Capability->TPMDeactivatedFlag = FALSE;
  }
  if (FeatureFlags != nullptr) *FeatureFlags = 0;
  if (Location != nullptr) *Location = self->log_.Base();
  if (LastEntry != nullptr) *LastEntry = self->log_.LastEntry();
  return Done(name, "location=" + Hex(self->log_.Base()) + " last=" + Hex(self->log_.LastEntry()),
              EFI_SUCCESS);
}

// This function and the next two, LogEvent and PassThroughToTpm, only leave a trace entry: without
// an injected status they answer EFI_UNSUPPORTED and write none of their outputs.
EFI_STATUS EFIAPI Tcg12Tpm::HashAll(EFI_TCG_PROTOCOL *This, UINT8 *Data, UINT64 Length,
                                    TCG_ALGORITHM_ID AlgorithmId, UINT64 *HashedLength,
                                    UINT8 **Result) {
  const char *name = "Tcg.HashAll";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  return Done(name, "len=" + std::to_string(Length), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Tcg12Tpm::LogEvent(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *Event,
                                     UINT32 *EventNumber, UINT32 Flags) {
  const char *name = "Tcg.LogEvent";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  return Done(name, "flags=" + Hex(Flags), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Tcg12Tpm::PassThroughToTpm(EFI_TCG_PROTOCOL *This, UINT32 InputSize, UINT8 *Input,
                                             UINT32 OutputSize, UINT8 *Output) {
  const char *name = "Tcg.PassThroughToTpm";
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, "(injected)", status);
  return Done(name, "in=" + std::to_string(InputSize), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Tcg12Tpm::HashLogExtendEvent(EFI_TCG_PROTOCOL *This,
                                               EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                               TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT *Event,
                                               UINT32 *EventNumber,
                                               EFI_PHYSICAL_ADDRESS *LastEntry) {
  const char *name = "Tcg.HashLogExtendEvent";
  std::string detail =
      "data=" + Hex(HashData) + " len=" + std::to_string(HashDataLen) + " alg=" + Hex(AlgorithmId);
  // Same precaution as in the TCG2 trace: the fields are read only when the pool buffer has room
  // for the fixed header.
  if (Event != nullptr && PoolRoom(Event) >= sizeof(TCG_PCR_EVENT_HDR)) {
    detail += " pcr=" + std::to_string(Event->PCRIndex) + " type=" + Hex(Event->EventType) +
              " size=" + std::to_string(Event->EventSize);
  }
  EFI_STATUS status;
  if (Injected(name, &status)) return Done(name, detail + " (injected)", status);
  Tcg12Tpm *self = From(This);
  if (self == nullptr) return Done(name, detail, EFI_INVALID_PARAMETER);
  Call call;
  call.hash_data = HashData;
  call.hash_data_len = HashDataLen;
  call.algorithm = AlgorithmId;
  // EventNumber is both input and output, so the incoming value is saved before a successful call
  // overwrites it.
  if (EventNumber != nullptr) call.event_number_in = *EventNumber;
  if (self->options_.fail_status) {
    status = *self->options_.fail_status;
  } else {
    status = self->DoHashLogExtendEvent(HashData, HashDataLen, AlgorithmId, Event, EventNumber,
                                        LastEntry, call);
  }
  call.status = status;
  self->calls_.push_back(std::move(call));
  return Done(name, detail, status);
}

// Unlike the TCG2 path, this one logs first and extends afterwards. The caller's event, number and
// last_entry are written only once the record is in the log.
EFI_STATUS Tcg12Tpm::DoHashLogExtendEvent(EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                          TCG_ALGORITHM_ID alg, TCG_PCR_EVENT *event,
                                          UINT32 *number, EFI_PHYSICAL_ADDRESS *last_entry,
                                          Call &call) {
  const char *name = "Tcg.HashLogExtendEvent";
  if (event == nullptr || number == nullptr || last_entry == nullptr ||
      (data == 0 && length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CallerBufferHolds(name, event, sizeof(TCG_PCR_EVENT_HDR), "event header")) {
    return EFI_INVALID_PARAMETER;
  }
  call.buffer = PoolBufferAt(event);
  // The cast makes the sum 64 bits wide: an EventSize of 0xFFFFFFFF plus the 32-byte header gives
  // 0x10000001F, where a 32-bit sum would wrap to 0x1F and pass. The header check has to come
  // first, because EventSize is read from it.
  if (!CallerBufferHolds(name, event, sizeof(TCG_PCR_EVENT_HDR) + (uint64_t)event->EventSize,
                         "event") ||
      (data != 0 && !CallerBufferHolds(name, (const void *)(uintptr_t)data, length, "data"))) {
    return EFI_INVALID_PARAMETER;
  }
  CheckDefined(name, event, sizeof(TCG_PCR_EVENT_HDR), "event header");
  CheckDefined(name, event->Event, event->EventSize, "event data");
  CheckDefined(name, (const void *)(uintptr_t)data, length, "data to hash");
  call.event = Read((uintptr_t)event, sizeof(TCG_PCR_EVENT_HDR) + event->EventSize);
  // Tested after the event is copied, so a call refused for its algorithm or PCR index still shows
  // what was passed.
  if (alg != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  if (event->PCRIndex > kMaxPcrIndex) return EFI_INVALID_PARAMETER;

  call.hashed = Read(data, length);
  eventlog::Sha1Event record;
  record.pcr = event->PCRIndex;
  record.type = event->EventType;
  record.digest = eventlog::Hash(TPM_ALG_SHA1, call.hashed.data(), call.hashed.size());
  record.data.assign(call.event.begin() + sizeof(TCG_PCR_EVENT_HDR), call.event.end());
  // A record that cannot be logged is not extended either, so a failed
  // call leaves the TPM as it was.
  if (!log_.Append(eventlog::EncodeSha1Event(record))) return EFI_OUT_OF_RESOURCES;
  // The computed digest goes back into the caller's event, replacing whatever was there. The copy
  // in call.event was taken earlier and keeps the digest field as the caller sent it.
  std::memcpy(event->Digest.digest, record.digest.data(), eventlog::kSha1DigestSize);
  // The index was limited above, so this access stays in range. The event number handed out next
  // grows only on this path, so failed calls use up no numbers.
  pcrs_[record.pcr] = eventlog::Extend(TPM_ALG_SHA1, pcrs_[record.pcr], record.digest);
  *number = ++logged_;
  *last_entry = log_.LastEntry();
  return EFI_SUCCESS;
}

}  // namespace sim
