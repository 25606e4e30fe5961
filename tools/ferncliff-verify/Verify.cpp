#include "tools/ferncliff-verify/Verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "eventlog/EventTypes.h"
#include "eventlog/Text.h"
#include "eventlog/UefiVariable.h"
#include "tools/ferncliff-verify/Workers.h"

namespace ferncliff::verify {

namespace {

using eventlog::Bytes;

// Logs of this many events are worked on side by side; an input of this
// many bytes is taken to hold that many, and its threads started before it
// is read (the driver's records are 328 bytes with two banks: 1024 of them
// take 328 KiB; a firmware's log is a few tens).
constexpr size_t kSideBySideEvents = 1024;
constexpr size_t kLongLogBytes = size_t{512} << 10;

std::shared_ptr<Workers> LongLogWorkers() {
  const size_t threads = SideBySideThreads(kSideBySideEvents);
  return threads > 1 ? std::make_shared<Workers>(threads - 1) : nullptr;
}

std::string Slot(const eventlog::PmemRecord &record) {
  return "socket " + std::to_string(record.socket()) + ", channel " +
         std::to_string(record.channel()) + ", DIMM " + std::to_string(record.dimm());
}

std::string Hex0x(const uint8_t *data, size_t size) {
  std::string text = "0x";
  eventlog::AppendHex(text, data, size);
  return text;
}

std::string Hex0x(const Bytes &bytes) { return Hex0x(bytes.data(), bytes.size()); }

std::string Plural(size_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "sha1, 0x12" for banks; a long list (a crafted header's) shortened.
std::string BankList(const std::vector<uint16_t> &banks) {
  constexpr size_t kShown = 8;
  std::string text;
  for (size_t i = 0; i < banks.size() && i < kShown; i++) {
    if (i > 0) text += ", ";
    text += eventlog::BankName(banks[i]);
  }
  if (banks.size() > kShown) text += " and " + std::to_string(banks.size() - kShown) + " more";
  return text;
}

const eventlog::DigestRef *DigestOf(const eventlog::LogView &log, const eventlog::EventRef &event,
                                    uint16_t alg) {
  for (const eventlog::DigestRef &digest : log.Digests(event)) {
    if (digest.alg == alg) return &digest;
  }
  return nullptr;
}

void MarkExtended(Verification &v) {
  for (const eventlog::EventRef &event : v.log.events) {
    if (event.pcr >= eventlog::kPcrCount) continue;
    // A StartupLocality record sets PCR 0; other EV_NO_ACTION records set
    // nothing.
    if (event.type == eventlog::kEvNoAction &&
        !eventlog::IsStartupLocality(event.pcr, event.type, event.data, event.size)) {
      continue;
    }
    v.extended.set(event.pcr);
  }
}

// The banks a log replays: those of its header this library can compute
// (SHA-1 for a SHA-1 log).
std::vector<uint16_t> ReplayedBanks(const eventlog::LogView &log) {
  return eventlog::ReplayedBanks(log.format, log.spec_id);
}

// Event numbers of one kind: how many, and the first few to name.
struct FirstEvents {
  static constexpr size_t kNamed = 8;
  size_t count = 0;
  std::vector<size_t> first;
  void Add(size_t number) {
    if (count++ < kNamed) first.push_back(number);
  }
  // "events 3, 7-9" or "events 3, 7-9, 12 and 40 more".
  std::string Text() const {
    std::vector<unsigned> shown(first.begin(), first.end());
    std::string text = std::string(count == 1 ? "event " : "events ") + Ranges(shown);
    if (count > first.size()) text += " and " + std::to_string(count - first.size()) + " more";
    return text;
  }
};

// What firmware and operating systems in the field write that a log of
// this driver never has: records for no PCR, records for only some banks,
// a CRTM in the hardware. Each is noted, once per kind and bank; the banks
// that records leave out are remembered for the comparison with PCR
// values. The work per record is in its digests, never in the header's
// banks: a header may list 65,536 algorithms.
void NoteFieldRecords(Verification &v) {
  const eventlog::LogView &log = v.log;
  FirstEvents no_pcr, without_others;  // others: banks not computed here
  const std::vector<uint16_t> computed = ReplayedBanks(log);
  std::vector<FirstEvents> left_out(computed.size());  // per computed bank
  const size_t banks = log.spec_id.algorithms.size();
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (event.pcr == eventlog::kNoPcr) no_pcr.Add(log.Number(i));
    if (log.format != eventlog::LogFormat::kCryptoAgile || event.digest_count == banks ||
        event.type == eventlog::kEvNoAction || event.pcr >= eventlog::kPcrCount) {
      continue;
    }
    size_t missing_computed = 0;
    for (size_t b = 0; b < computed.size(); b++) {
      if (DigestOf(log, event, computed[b]) != nullptr) continue;
      missing_computed++;
      left_out[b].Add(log.Number(i));
      v.incomplete[computed[b]].set(event.pcr);
    }
    // The reader allows no bank twice, so the rest are banks not computed.
    if (banks - event.digest_count > missing_computed) without_others.Add(log.Number(i));
  }
  if (no_pcr.count > 0) {
    v.notes.push_back(Plural(no_pcr.count, "record") + " for PCR 0xFFFFFFFF (" + no_pcr.Text() +
                      "): such records extend nothing; an operating system logs its own events "
                      "that way");
  }
  for (size_t b = 0; b < computed.size(); b++) {
    if (left_out[b].count == 0) continue;
    const uint16_t bank = computed[b];
    std::vector<unsigned> pcrs;
    for (unsigned pcr = 0; pcr < eventlog::kPcrCount; pcr++) {
      if (v.incomplete[bank].test(pcr)) pcrs.push_back(pcr);
    }
    v.notes.push_back(Plural(left_out[b].count, "record") + " (" + left_out[b].Text() +
                      ") carry no " + eventlog::BankName(bank) + " digest and extend only the " +
                      "banks they name" +
                      (pcrs.empty() ? std::string()
                                    : ": the log cannot fully replay " + eventlog::BankName(bank) +
                                          " PCR" + (pcrs.size() == 1 ? " " : "s ") + Ranges(pcrs)));
  }
  if (without_others.count > 0) {
    v.notes.push_back(Plural(without_others.count, "record") + " (" + without_others.Text() +
                      ") carry no digest of some of the banks not computed here, and extend "
                      "only the banks they name");
  }
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (event.pcr != 0 || event.type == eventlog::kEvNoAction) continue;
    if (event.type == eventlog::kEvEfiHcrtmEvent) {
      v.notes.push_back("PCR 0 is replayed from locality 4: event " +
                        std::to_string(log.Number(i)) +
                        " is an H-CRTM event, the measurement of a CRTM in the hardware, which "
                        "starts the TPM there");
    }
    break;  // only the first record that extends PCR 0 can be one
  }
}

// The driver's records: found here, then judged and their digests checked
// in every bank side by side, a piece of records at a time, so that every
// core has a share.
void CheckRecords(Verification &v) {
  const eventlog::LogView &log = v.log;
  v.driver_events.reserve(log.events.size());
  size_t checks = 0;
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (!eventlog::IsPmemEvent(event.pcr, event.type, event.data, event.size)) continue;
    DriverEvent driver;
    driver.index = i;
    driver.record = {event.data, event.size};
    driver.first_check = checks;
    checks += event.digest_count;
    v.driver_events.push_back(std::move(driver));
  }
  v.digest_checks.assign(checks, DigestCheck::kNotChecked);

  const std::vector<uint16_t> banks = ReplayedBanks(log);
  std::vector<uint16_t> unknown;
  for (const eventlog::AlgorithmSize &entry : log.spec_id.algorithms) {
    if (std::find(banks.begin(), banks.end(), entry.id) == banks.end()) unknown.push_back(entry.id);
  }
  if (unknown.size() == 1) {
    v.notes.push_back("bank " + eventlog::BankName(unknown[0]) +
                      " cannot be computed here: its digests are not checked and its PCRs not "
                      "replayed");
  } else if (!unknown.empty()) {
    v.notes.push_back(std::to_string(unknown.size()) + " banks cannot be computed here (" +
                      BankList(unknown) +
                      "): their digests are not checked and their PCRs not replayed");
  }

  constexpr size_t kRecordsPerPiece = 256;
  const size_t pieces = (v.driver_events.size() + kRecordsPerPiece - 1) / kRecordsPerPiece;
  std::vector<std::vector<Finding>> found(pieces);  // each piece's, in the log's order
  std::atomic<size_t> next_piece{0};
  auto check = [&](std::vector<eventlog::Digester> &digesters, DriverEvent &driver,
                   std::vector<Finding> &out) {
    const eventlog::EventRef &event = log.events[driver.index];
    const size_t number = log.Number(driver.index);
    driver.problems = eventlog::PmemRecordProblems(driver.record, event.pcr);
    for (const std::string &problem : driver.problems) {
      out.push_back({FindingKind::kRecord, number, problem});
    }
    const std::span<const eventlog::DigestRef> logged_digests = log.Digests(event);
    for (size_t d = 0; d < logged_digests.size(); d++) {
      const eventlog::DigestRef &logged = logged_digests[d];
      const auto bank = std::find(banks.begin(), banks.end(), logged.alg);
      if (bank == banks.end() || !driver.record.HasMeasurement()) continue;
      // The first digest of the bank is the one checked (a record for no
      // PCR may carry several).
      const eventlog::DigestRef *first = DigestOf(log, event, logged.alg);
      uint8_t digest[eventlog::kMaxDigestSize];
      digesters[(size_t)(bank - banks.begin())].Digest(driver.record.measurement(),
                                                       eventlog::kPmemMeasurementSize, digest);
      if (std::memcmp(digest, first->digest, first->size) == 0) {
        v.digest_checks[driver.first_check + d] = DigestCheck::kMatch;
        continue;
      }
      v.digest_checks[driver.first_check + d] = DigestCheck::kMismatch;
      out.push_back({FindingKind::kDigest, number,
                     "the " + eventlog::BankName(logged.alg) + " digest " +
                         Hex0x(logged.digest, logged.size) +
                         " is not the hash of the logged measurement (" + Slot(driver.record) +
                         ")"});
    }
    if (!driver.record.HasMeasurement()) {
      out.push_back({FindingKind::kDigest, number,
                     "the record ends before its measurement: no digest can be checked"});
    }
    // One finding for all the banks it lacks: the work is in the banks
    // computed here, the others are counted.
    if (log.format == eventlog::LogFormat::kCryptoAgile &&
        logged_digests.size() < log.spec_id.algorithms.size()) {
      std::vector<uint16_t> missing;
      for (uint16_t bank : banks) {
        if (DigestOf(log, event, bank) == nullptr) missing.push_back(bank);
      }
      const size_t others = log.spec_id.algorithms.size() - logged_digests.size() - missing.size();
      std::string what = "the record carries no ";
      if (!missing.empty()) {
        what += BankList(missing) + (missing.size() == 1 ? " digest" : " digests");
      }
      if (others > 0) {
        what += std::string(missing.empty() ? "" : ", nor ") + "digests of " +
                Plural(others, "bank") + " not computed here";
      }
      out.push_back(
          {FindingKind::kDigest, number,
           what + ": the driver logs one for every bank of the log (" + Slot(driver.record) + ")"});
    }
  };
  const size_t helpers = std::min(pieces, SideBySideThreads(log.events.size())) - (pieces > 0);
  Together(v.workers(), helpers, [&] {
    if (next_piece >= pieces) return;
    std::vector<eventlog::Digester> digesters;
    for (uint16_t bank : banks) digesters.emplace_back(bank);
    for (size_t piece; (piece = next_piece++) < pieces;) {
      const size_t end = std::min((piece + 1) * kRecordsPerPiece, v.driver_events.size());
      for (size_t d = piece * kRecordsPerPiece; d < end; d++) {
        check(digesters, v.driver_events[d], found[piece]);
      }
    }
  });
  for (std::vector<Finding> &piece : found) {
    for (Finding &finding : piece) v.findings.push_back(std::move(finding));
  }
}

// "variable \"SecureBoot\" " for a UEFI variable event, else nothing: the
// finding names what the data was.
std::string VariableOf(const eventlog::EventRef &event) {
  const std::optional<eventlog::VariableData> variable =
      eventlog::ReadVariableData(event.data, event.size);
  if (!variable) return "";
  std::string name, text = "variable \"";
  eventlog::AppendUcs2(name, variable->name.data(), variable->name.size() / 2);
  // The findings are printed as they are: a crafted name must not steer
  // the terminal.
  eventlog::AppendPrintable(text, name, true);
  return text + "\", ";
}

// The events whose type defines their digest as the hash of their data:
// checked bank by bank. A mismatch in every form the type allows is a
// finding; the other forms that matched and the events that cannot be
// checked are noted, each kind once with its events.
void CheckEventData(Verification &v) {
  const eventlog::LogView &log = v.log;
  eventlog::DataDigestChecker checker(log.format);
  eventlog::DataCheck check;
  uint8_t locality = 0;  // the CRTM's, for the S-CRTM version
  bool pcr0_extended = false;
  std::map<std::pair<uint32_t, std::string>, FirstEvents> other_forms;    // type, form
  std::map<std::pair<uint32_t, std::string>, FirstEvents> not_checkable;  // type, reason
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (eventlog::IsStartupLocality(event.pcr, event.type, event.data, event.size)) {
      locality = event.data[event.size - 1];
    } else if (event.pcr == 0 && event.type != eventlog::kEvNoAction) {
      if (!pcr0_extended && event.type == eventlog::kEvEfiHcrtmEvent) locality = 4;
      pcr0_extended = true;
    }
    if (!eventlog::DataDigestChecker::Applies(event.pcr, event.type, nullptr)) continue;
    checker.Check(event.pcr, event.type, event.data, event.size, log.Digests(event), locality,
                  &check);
    const size_t number = log.Number(i);
    const std::pair<uint32_t, std::string> type_reason{event.type,
                                                       check.reason ? check.reason : ""};
    switch (check.outcome) {
      case eventlog::DataCheckOutcome::kNotApplicable:
        continue;
      case eventlog::DataCheckOutcome::kNotCheckable:
        not_checkable[type_reason].Add(number);
        break;
      case eventlog::DataCheckOutcome::kMatch:
        for (const eventlog::BankDataCheck &bank : check.banks) {
          if (bank.matched && bank.form != eventlog::DataForm::kEventData) {
            other_forms[{event.type, eventlog::DataFormText(check, bank)}].Add(number);
            break;
          }
        }
        break;
      case eventlog::DataCheckOutcome::kMismatch: {
        std::vector<uint16_t> mismatched, matched;
        for (const eventlog::BankDataCheck &bank : check.banks) {
          if (bank.computed) (bank.matched ? matched : mismatched).push_back(bank.alg);
        }
        std::string what = "the data of this " + eventlog::EventTypeText(event.type) + " event (" +
                           VariableOf(event) + "PCR " + std::to_string(event.pcr) +
                           ") does not hash to its " + BankList(mismatched) +
                           (mismatched.size() == 1 ? " digest" : " digests") +
                           " in any form its type allows: the data is not what was measured";
        if (!matched.empty()) {
          what += " (its " + BankList(matched) +
                  (matched.size() == 1 ? " digest does" : " digests do") + " match)";
        }
        v.findings.push_back({FindingKind::kData, number, what});
        break;
      }
    }
    // A header of thousands of banks this tool cannot compute would make
    // every check that long.
    v.data_checks.push_back({i, check});
    v.data_checks.back().check.Compact();
  }
  for (const auto &[type_form, numbers] : other_forms) {
    v.notes.push_back(eventlog::EventTypeText(type_form.first) + " " + numbers.Text() + ": " +
                      (numbers.count == 1 ? "its digests are" : "their digests are") +
                      " the hash of " + type_form.second +
                      ", not of the whole event data, as firmware in the field measures them "
                      "(the rest of the event data is not bound by the digest)");
  }
  for (const auto &[type_reason, numbers] : not_checkable) {
    v.notes.push_back(eventlog::EventTypeText(type_reason.first) + " " + numbers.Text() +
                      ": the data is not checked against the digest: " + type_reason.second);
  }
}

}  // namespace

// The replay of every bank: a chain of extends each, the longest work of a
// long log, so for one it runs on workers beside everything else, each
// bank following the records as they are read where the reader tells
// them. It reads the log's records in place, which a Verification's moves
// leave where they are.
class Replays {
 public:
  // Up to this many banks are replayed on workers; any others once the
  // replay is asked for.
  static constexpr size_t kBeside = 4;

  // With workers, the banks follow the reader (told through progress()).
  explicit Replays(Workers *workers) : state_(std::make_shared<State>()), followed_(workers) {
    if (followed_) Post(workers, true);
  }
  // A replay not yet begun is not begun; one running is waited for.
  ~Replays() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->dropped = true;
    state_->changed.wait(lock, [this] { return state_->Settled(); });
  }
  Replays(const Replays &) = delete;
  Replays &operator=(const Replays &) = delete;

  eventlog::ReadProgress &progress() { return state_->progress; }

  // Once the log is read: its banks go to workers (if there are any now)
  // when none followed the reader, or it told them nothing.
  void Read(const eventlog::LogView &log, Workers *workers) {
    state_->events = log.events;
    state_->digests = log.digests;
    state_->banks = ReplayedBanks(log);
    if (workers != nullptr && (!followed_ || !state_->progress.Banks())) Post(workers, false);
  }

  // Every bank's PCRs: those no worker replayed are replayed here; the
  // first exception a replay threw is thrown again.
  std::map<uint16_t, eventlog::PcrBank> Take() {
    State &state = *state_;
    const std::vector<uint16_t> &banks = state.banks;
    std::vector<eventlog::PcrBank> pcrs(banks.size());
    std::vector<bool> here(banks.size(), true);
    for (size_t b = 0; b < banks.size(); b++) {
      if (b < kBeside && state.Workers(b)) {
        here[b] = false;
      } else {
        pcrs[b] = state.ReplayRead(b);
      }
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.Settled(); });
    lock.unlock();
    std::map<uint16_t, eventlog::PcrBank> result;
    for (size_t b = 0; b < banks.size(); b++) {
      if (!here[b] && state.status[b] == Status::kDone) {
        if (state.errors[b]) std::rethrow_exception(state.errors[b]);
        pcrs[b] = std::move(state.pcrs[b]);
      } else if (!here[b]) {
        pcrs[b] = state.ReplayRead(b);  // its worker could not follow the reader
      }
      result[banks[b]] = std::move(pcrs[b]);
    }
    return result;
  }

 private:
  // kLeft: a worker found nothing to follow, and anyone may replay it.
  enum class Status : uint8_t { kWaiting, kRunning, kDone, kLeft, kTaken };
  struct State {
    eventlog::ReadProgress progress;
    // The log as read.
    std::span<const eventlog::EventRef> events;
    std::span<const eventlog::DigestRef> digests;
    std::vector<uint16_t> banks;
    std::mutex mutex;
    std::condition_variable changed;
    Status status[kBeside] = {};
    eventlog::PcrBank pcrs[kBeside];
    std::exception_ptr errors[kBeside];
    bool dropped = false;  // no replay begins any more

    bool Open(size_t b) const {
      return status[b] == Status::kWaiting || status[b] == Status::kLeft;
    }
    // Whether bank b is a worker's (begun, or done); if not, it is taken
    // for the caller.
    bool Workers(size_t b) {
      std::lock_guard<std::mutex> lock(mutex);
      if (Open(b)) status[b] = Status::kTaken;
      return status[b] != Status::kTaken;
    }
    eventlog::PcrBank ReplayRead(size_t b) const {
      return eventlog::ReplayBank(events, digests, banks[b]);
    }
    // Replays bank b on a worker, following the reader or from the log as
    // read, unless someone else has.
    void Replay(size_t b, bool follow) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (dropped || !Open(b)) return;
        status[b] = Status::kRunning;
      }
      std::optional<eventlog::PcrBank> bank;
      std::exception_ptr error;
      bool left = false;
      try {
        if (follow) {
          const std::optional<std::vector<uint16_t>> told = progress.Banks();
          if (told && b < told->size()) bank = eventlog::ReplayFollowing(progress, (*told)[b]);
          left = !told;
        } else if (b < banks.size()) {
          bank = ReplayRead(b);
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (bank) pcrs[b] = std::move(*bank);
      errors[b] = error;
      status[b] = left && !error ? Status::kLeft : Status::kDone;
      changed.notify_all();
    }
    bool Settled() const {
      return std::none_of(std::begin(status), std::end(status),
                          [](Status s) { return s == Status::kRunning; });
    }
  };

  void Post(Workers *workers, bool follow) {
    for (size_t b = 0; b < kBeside; b++) {
      workers->Post([state = state_, b, follow] { state->Replay(b, follow); });
    }
  }

  std::shared_ptr<State> state_;
  const bool followed_;  // workers follow the reader
};

std::string Ranges(const std::vector<unsigned> &indexes) {
  std::string text;
  for (size_t i = 0; i < indexes.size();) {
    size_t j = i;
    while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) j++;
    if (!text.empty()) text += ", ";
    text += std::to_string(indexes[i]);
    if (j > i) text += "-" + std::to_string(indexes[j]);
    i = j + 1;
  }
  return text;
}

const char *FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kRecord:
      return "record";
    case FindingKind::kDigest:
      return "digest";
    case FindingKind::kPcr:
      return "pcr";
    case FindingKind::kReference:
      return "reference";
    case FindingKind::kData:
      return "data";
    case FindingKind::kSecureBoot:
      return "secure-boot";
    case FindingKind::kQuoteSignature:
      return "quote-signature";
    case FindingKind::kQuoteForm:
      return "quote-form";
    case FindingKind::kQuoteNonce:
      return "quote-nonce";
    case FindingKind::kQuotePcrs:
      return "quote-pcrs";
    case FindingKind::kQuoteCoverage:
      return "quote-coverage";
    case FindingKind::kAttestationKey:
      return "attestation-key";
    case FindingKind::kEkCertificate:
      return "ek-certificate";
  }
  return "";
}

std::string Finding::Text() const {
  return event ? "event " + std::to_string(*event) + ": " + what : what;
}

size_t SideBySideThreads(size_t events) {
  if (events < kSideBySideEvents) return 1;
  return std::max(1u, std::thread::hardware_concurrency());
}

const std::map<uint16_t, eventlog::PcrBank> &Verification::Pcrs() const {
  if (replays_) {
    const std::shared_ptr<Replays> replays = std::move(replays_);
    pcrs_ = replays->Take();
  }
  return pcrs_;
}

int Verification::ExitStatus() const {
  if (malformed()) return kExitMalformed;
  return findings.empty() ? kExitAgree : kExitFindings;
}

Verification VerifyLog(Input input, Format format, std::string source) {
  Verification v;
  v.source = std::move(source);
  v.input = std::move(input);
  v.format_forced = format != Format::kAuto;
  eventlog::LogFormat chosen = eventlog::DetectFormat(v.input.data(), v.input.size());
  if (format != Format::kAuto) {
    chosen = format == Format::kCryptoAgile ? eventlog::LogFormat::kCryptoAgile
                                            : eventlog::LogFormat::kSha1;
  }
  if (v.input.size() == 0) {
    // A SHA-1 log of nothing is sound for a TPM; a file of nothing is no
    // log a security engineer should be told is fine.
    v.log.format = chosen;
    v.log.fault = eventlog::LogFault{0, 0, "the log is empty"};
    return v;
  }
  // A log this long is sure to be worked on side by side: the threads
  // start while it is read (when it was read from a file, as soon as its
  // size was known), and its banks are replayed as it is read.
  v.workers_ = std::move(v.input.workers);
  if (!v.workers_ && v.input.size() >= kLongLogBytes) v.workers_ = LongLogWorkers();
  v.replays_ = std::make_shared<Replays>(v.workers());
  v.log = eventlog::ReadLog(v.input.data(), v.input.size(), chosen, v.replays_->progress());
  if (v.log.padding > 0) {
    v.notes.push_back(std::to_string(v.log.padding) +
                      " bytes of zero padding follow the last event (firmware that hands over "
                      "its whole log area leaves them)");
  }
  const bool beside = SideBySideThreads(v.log.events.size()) > 1;
  if (beside && !v.workers_) v.workers_ = LongLogWorkers();
  v.replays_->Read(v.log, beside ? v.workers() : nullptr);
  MarkExtended(v);
  NoteFieldRecords(v);
  CheckRecords(v);
  CheckEventData(v);
  v.summary = eventlog::Summarize(v.log);
  for (const eventlog::SecureBootConflict &conflict : v.summary.secure_boot_conflicts) {
    v.findings.push_back({FindingKind::kSecureBoot, v.log.Number(conflict.index), conflict.what});
  }
  if (v.summary.secure_boot_conflict_count > v.summary.secure_boot_conflicts.size()) {
    v.findings.push_back(
        {FindingKind::kSecureBoot, std::nullopt,
         Plural(v.summary.secure_boot_conflict_count - v.summary.secure_boot_conflicts.size(),
                "more SecureBoot variable event") +
             " the Secure Boot state does not rest on, after those above"});
  }
  if (!beside) v.Pcrs();
  return v;
}

// A PCR's value at TPM start-up: zero, PCR 0's last byte the locality
// (0, 3 or 4).
bool IsResetValue(unsigned pcr, const Bytes &value) {
  const size_t zeros = pcr == 0 && !value.empty() ? value.size() - 1 : value.size();
  if (!std::all_of(value.begin(), value.begin() + (ptrdiff_t)zeros, [](uint8_t b) { return !b; })) {
    return false;
  }
  return zeros == value.size() || value.back() == 0 || value.back() == 3 || value.back() == 4;
}

bool IsIncomplete(const Verification &v, uint16_t bank, unsigned pcr) {
  const auto found = v.incomplete.find(bank);
  return found != v.incomplete.end() && found->second.test(pcr);
}

// Whether a bank other than `bank` that the log replays fully for `pcr`
// has a value of it to be compared with.
bool FullyReplayedElsewhere(const Verification &v, const eventlog::PcrValues &values, uint16_t bank,
                            unsigned pcr) {
  for (const auto &[id, given] : values) {
    if (id != bank && v.Pcrs().count(id) && given.count(pcr) && !IsIncomplete(v, id, pcr)) {
      return true;
    }
  }
  return false;
}

void ComparePcrs(Verification &v, const eventlog::PcrValues &given, const std::string &file) {
  const bool any = std::any_of(given.begin(), given.end(),
                               [](const auto &bank) { return !bank.second.empty(); });
  if (!any) throw UnusablePcrValues("no PCR values in " + file);
  if (v.malformed()) {
    v.notes.push_back("the PCR values are not compared: the log is malformed");
    return;
  }
  // Values for only some of the log's banks are what a source that gives
  // one bank (or `tpm2_pcrread sha256`) leaves: the rest is said. Values
  // for none of them leave nothing to compare.
  // A bank with values only above PCR 7 (PCR 23 alone, say) leaves the
  // firmware's PCRs unjudged: as good as none.
  std::vector<uint16_t> lacking, without_firmware;
  for (const auto &[id, bank] : v.Pcrs()) {
    const auto found = given.find(id);
    if (found == given.end() || found->second.empty()) {
      lacking.push_back(id);
    } else if (found->second.begin()->first >= kFirmwarePcrs) {
      without_firmware.push_back(id);
    }
  }
  if (!v.Pcrs().empty() && lacking.size() == v.Pcrs().size()) {
    throw UnusablePcrValues(file + ": no PCR values for the " +
                            (lacking.size() == 1 ? eventlog::BankName(lacking[0]) + " bank"
                                                 : BankList(lacking) + " banks") +
                            ", which the log replays");
  }
  if (!v.Pcrs().empty() && lacking.size() + without_firmware.size() == v.Pcrs().size()) {
    throw UnusablePcrValues(file + ": no value of PCRs 0-7 for the " +
                            (without_firmware.size() == 1
                                 ? eventlog::BankName(without_firmware[0]) + " bank"
                                 : BankList(without_firmware) + " banks") +
                            ", which the log replays: the firmware's PCRs cannot be judged");
  }
  // With quotes, only values the TPM signed are compared.
  eventlog::PcrValues used;
  const bool quoted = v.attestation && !v.attestation->quotes.empty();
  if (quoted && !AttestPcrValues(v, given, file, &used)) {
    v.pcrs_compared.emplace();
    return;
  }
  const eventlog::PcrValues &values = quoted ? used : given;
  for (uint16_t id : lacking) {
    v.notes.push_back("the PCR values give no " + eventlog::BankName(id) + " PCR: the log's " +
                      eventlog::BankName(id) + " bank is not compared");
  }
  v.pcrs_compared.emplace();
  for (const auto &[id, given] : values) {
    if (given.empty()) continue;  // a bank the TPM has not allocated
    const std::string bank_name = eventlog::BankName(id);
    auto replayed = v.Pcrs().find(id);
    if (replayed == v.Pcrs().end()) {
      // A bank the TPM has allocated and nothing has extended (firmware
      // that measures into other banks leaves it so) has nothing to replay.
      const bool never_extended = std::all_of(given.begin(), given.end(), [](const auto &pcr) {
        return pcr.first >= kFirmwarePcrs || IsResetValue(pcr.first, pcr.second);
      });
      if (never_extended) {
        v.notes.push_back("the PCR values have a " + bank_name +
                          " bank, which the log does not replay: its PCRs 0-7 hold their reset "
                          "values, so nothing extended them");
      } else {
        v.findings.push_back(
            {FindingKind::kPcr, std::nullopt,
             "the PCR values have a " + bank_name + " bank, which the log does not replay"});
      }
      continue;
    }
    size_t &compared = (*v.pcrs_compared)[id];
    std::vector<unsigned> absent;
    std::map<Bytes, std::vector<unsigned>> unextended;  // above 7, by value
    for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
      const auto value = given.find(index);
      const bool extended = v.extended.test(index);
      if (value == given.end()) {
        if (index < kFirmwarePcrs) absent.push_back(index);
        continue;
      }
      if (index >= kFirmwarePcrs && !extended) {
        unextended[value->second].push_back(index);
        continue;
      }
      compared++;
      const Bytes &ours = replayed->second[index];
      if (ours == value->second) {
        if (!IsIncomplete(v, id, index)) {
          v.pcrs_matched[id].set(index);
          if (quoted) v.attestation->attested[id].set(index);
        }
        continue;
      }
      const std::string pcr = std::to_string(index);
      const std::string differs = "PCR " + pcr + " of " + bank_name + ": the log replays to " +
                                  Hex0x(ours) + ", the PCR values hold " + Hex0x(value->second);
      if (extended && IsIncomplete(v, id, index)) {
        // The TPM's value of a bank some records leave out cannot be
        // judged by the log; another bank that it replays fully can.
        if (FullyReplayedElsewhere(v, values, id, index)) {
          v.notes.push_back(differs + ": the log cannot fully replay it (records carry no " +
                            bank_name + " digest), and it is judged by another bank");
        } else {
          v.findings.push_back({FindingKind::kPcr, std::nullopt,
                                differs + ", and no bank of the log replays PCR " + pcr +
                                    " fully (records carry no " + bank_name + " digest)"});
        }
      } else if (extended) {
        v.findings.push_back({FindingKind::kPcr, std::nullopt, differs});
      } else {
        v.findings.push_back(
            {FindingKind::kPcr, std::nullopt,
             "the TPM's PCR " + pcr + " (" + bank_name +
                 ") has been extended; the log has no event for it: the log is incomplete "
                 "(the PCR values hold " +
                 Hex0x(value->second) + ", its reset value is " + Hex0x(ours) + ")"});
      }
    }
    if (!absent.empty()) {
      v.notes.push_back(bank_name + (absent.size() == 1 ? " PCR " : " PCRs ") + Ranges(absent) +
                        (absent.size() == 1 ? " is" : " are") +
                        " not in the PCR values: not compared");
    }
    if (!unextended.empty()) {
      std::string held;
      for (const auto &[value, indexes] : unextended) {
        held += (held.empty() ? "" : "; ") + Ranges(indexes) + ": " + Hex0x(value);
      }
      v.notes.push_back(bank_name +
                        " PCRs above 7 that the log does not extend are not compared (the "
                        "operating system extends them after the log is handed over): " +
                        held);
    }
  }
}

void CompareWithReference(Verification &v, const Reference &reference) {
  if (v.malformed()) {
    v.notes.push_back("the machine's events are not compared: the log is malformed");
    return;
  }
  const bool crypto_agile = v.log.format == eventlog::LogFormat::kCryptoAgile;
  auto through = [&reference](const char *protocol) {
    std::vector<const ReferenceEvent *> events;
    for (const ReferenceEvent &event : reference.events) {
      if (event.protocol == protocol) events.push_back(&event);
    }
    return events;
  };
  const std::vector<const ReferenceEvent *> tcg2 = through("tcg2"), tcg12 = through("tcg12");
  // The log that holds the machine's driver events: that of the protocol
  // they went through; for a machine that measures nothing, that of its
  // TPM (the driver tries TCG2 first).
  if (!tcg2.empty() && !tcg12.empty()) {
    v.reference_protocol = crypto_agile ? "tcg2" : "tcg12";
  } else if (!tcg2.empty() || (tcg12.empty() && reference.tcg2_present)) {
    v.reference_protocol = "tcg2";
  } else if (!tcg12.empty() || reference.tcg12_present) {
    v.reference_protocol = "tcg12";
  }
  const std::vector<const ReferenceEvent *> &expected =
      v.reference_protocol == "tcg2" ? tcg2 : tcg12;
  v.reference_events = v.reference_protocol.empty() ? 0 : expected.size();
  if (v.reference_protocol.empty()) {
    v.notes.push_back("the machine has no TPM protocol: its driver measures nothing");
  } else if ((v.reference_protocol == "tcg2") != crypto_agile) {
    v.findings.push_back(
        {FindingKind::kReference, std::nullopt,
         std::string(crypto_agile ? "the log is crypto-agile, but the machine's driver logs "
                                  : "the log is a TCG 1.2 SHA-1 log, but the machine's driver "
                                    "logs ") +
             Plural(expected.size(), "event") +
             (crypto_agile ? " through TCG 1.2, into a SHA-1 log"
                           : " through TCG2, into a crypto-agile log") +
             ": this log cannot hold them"});
    return;
  }
  if (crypto_agile && reference.tcg2_present) {
    std::vector<uint16_t> log_banks;
    for (const eventlog::AlgorithmSize &entry : v.log.spec_id.algorithms) {
      log_banks.push_back(entry.id);
    }
    for (uint16_t bank : reference.tcg2_banks) {
      if (std::find(log_banks.begin(), log_banks.end(), bank) == log_banks.end()) {
        v.findings.push_back(
            {FindingKind::kReference, std::nullopt,
             "the machine's TPM has a " + eventlog::BankName(bank) + " bank, which the log lacks"});
      }
    }
    std::vector<uint16_t> extra;
    for (uint16_t bank : log_banks) {
      if (std::find(reference.tcg2_banks.begin(), reference.tcg2_banks.end(), bank) ==
          reference.tcg2_banks.end()) {
        extra.push_back(bank);
      }
    }
    if (!extra.empty()) {
      v.notes.push_back("the log has " + Plural(extra.size(), "bank") + " (" + BankList(extra) +
                        ") that the machine's TPM lacks");
    }
  }
  auto record_of = [](const ReferenceEvent &event) {
    return eventlog::PmemRecord{event.data.data(), event.data.size()};
  };
  auto slot_key = [](const eventlog::PmemRecord &record) {
    return std::make_tuple(record.socket(), record.channel(), record.dimm());
  };
  auto add = [&v](size_t number, const std::string &what) {
    v.findings.push_back({FindingKind::kReference, number, what});
  };

  std::vector<bool> matched(expected.size(), false);
  size_t digests_compared = 0;
  std::optional<size_t> latest;  // the expected position of the latest matched event
  for (const DriverEvent &driver : v.driver_events) {
    const size_t number = v.log.Number(driver.index);
    const eventlog::EventRef &event = v.log.events[driver.index];
    const std::string slot = Slot(driver.record);
    size_t e = 0;
    while (e < expected.size() && slot_key(record_of(*expected[e])) != slot_key(driver.record)) {
      e++;
    }
    if (e == expected.size()) {
      add(number, slot + " is not among the machine's driver events (unexpected DIMM)");
      continue;
    }
    if (matched[e]) {
      add(number, slot + " is logged a second time");
      continue;
    }
    matched[e] = true;
    if (latest && e < *latest) {
      add(number, slot + " is logged out of order: the machine measures it before " +
                      Slot(record_of(*expected[*latest])));
    }
    if (!latest || e > *latest) latest = e;

    const ReferenceEvent &want = *expected[e];
    const eventlog::PmemRecord want_record = record_of(want);
    if (event.pcr != want.pcr) {
      add(number, slot + ": PCR differs: logged " + std::to_string(event.pcr) + ", expected " +
                      std::to_string(want.pcr));
    }
    if (event.size != want.data.size()) {
      add(number, slot + ": record size differs: logged " + std::to_string(event.size) +
                      " bytes, expected " + std::to_string(want.data.size()));
    }
    for (const eventlog::PmemField &field : eventlog::PmemFields()) {
      uint8_t logged[eventlog::kPmemMeasurementSize], wanted[eventlog::kPmemMeasurementSize];
      driver.record.Copy(field, logged);
      want_record.Copy(field, wanted);
      if (std::memcmp(logged, wanted, field.width) != 0) {
        add(number, slot + ": " + field.name + " differs: logged " +
                        eventlog::FieldText(driver.record, field) + ", expected " +
                        eventlog::FieldText(want_record, field));
      }
    }
    if (!want_record.HasMeasurement()) continue;
    for (const eventlog::DigestRef &logged : v.log.Digests(event)) {
      if (v.Pcrs().count(logged.alg) == 0) continue;  // a bank this tool cannot compute
      digests_compared++;
      const Bytes digest =
          eventlog::Hash(logged.alg, want_record.measurement(), eventlog::kPmemMeasurementSize);
      if (std::memcmp(digest.data(), logged.digest, logged.size) != 0) {
        add(number, slot + ": " + eventlog::BankName(logged.alg) + " digest differs: logged " +
                        Hex0x(logged.digest, logged.size) + ", expected " + Hex0x(digest));
      }
    }
  }
  for (size_t e = 0; e < expected.size(); e++) {
    if (matched[e]) continue;
    v.findings.push_back({FindingKind::kReference, std::nullopt,
                          Slot(record_of(*expected[e])) +
                              " is missing: the machine's driver logs it as its event " +
                              std::to_string(e + 1) + " of " + std::to_string(expected.size())});
  }
  if (digests_compared == 0 && std::find(matched.begin(), matched.end(), true) != matched.end()) {
    std::vector<uint16_t> banks;
    for (const eventlog::AlgorithmSize &entry : v.log.spec_id.algorithms) banks.push_back(entry.id);
    v.findings.push_back({FindingKind::kReference, std::nullopt,
                          "no digest of the driver's events could be compared with the "
                          "machine's: this tool cannot compute the log's " +
                              std::string(banks.size() == 1 ? "bank" : "banks") + " (" +
                              BankList(banks) + ")"});
  }
}

Input Input::Read(const std::string &path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(name + ": " + std::strerror(errno));
  auto fail = [&](int error) {
    if (!standard_input) close(fd);
    throw std::runtime_error(name + ": " + std::strerror(error));
  };
  auto too_big = [&] {
    if (!standard_input) close(fd);
    throw std::runtime_error(name + ": more than " + kMaxInputText + " (" +
                             std::to_string(kMaxInputSize) + " bytes), the most this tool reads");
  };
  struct stat info;
  if (fstat(fd, &info) != 0) fail(errno);
  Input input;
  // A regular file is mapped once; the securityfs file reports no size and
  // is read, as a pipe is, until its end.
  if (S_ISREG(info.st_mode) && (uint64_t)info.st_size > kMaxInputSize) too_big();
  if (S_ISREG(info.st_mode) && (size_t)info.st_size >= kLongLogBytes)
    input.workers = LongLogWorkers();
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    void *map = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      input.map_ = static_cast<const uint8_t *>(map);
      input.map_size_ = input.mapped_length_ = (size_t)info.st_size;
      if (!standard_input) close(fd);
      return input;
    }
  }
  // Anything else is read into room for the bound and a byte more, which
  // takes memory only as it is filled and is never copied as it grows.
  const size_t room = kMaxInputSize + 1;
  void *map = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) fail(errno);
  input.map_ = static_cast<const uint8_t *>(map);
  input.mapped_length_ = room;
  uint8_t *bytes = static_cast<uint8_t *>(map);
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, bytes + used, std::min(room - used, size_t{1} << 20));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno);
    if (got == 0) break;
    used += (size_t)got;
    if (used > kMaxInputSize) too_big();
  }
  input.map_size_ = used;
  if (!standard_input) close(fd);
  return input;
}

void Input::Unmap() {
  if (map_ != nullptr) munmap(const_cast<uint8_t *>(map_), mapped_length_);
  map_ = nullptr;
  map_size_ = mapped_length_ = 0;
}

Input::~Input() { Unmap(); }

Input::Input(Input &&other) noexcept
    : workers(std::move(other.workers)),
      bytes_(std::move(other.bytes_)),
      map_(other.map_),
      map_size_(other.map_size_),
      mapped_length_(other.mapped_length_) {
  other.map_ = nullptr;
  other.map_size_ = other.mapped_length_ = 0;
}

Input &Input::operator=(Input &&other) noexcept {
  if (this != &other) {
    Unmap();
    workers = std::move(other.workers);
    bytes_ = std::move(other.bytes_);
    map_ = other.map_;
    map_size_ = other.map_size_;
    mapped_length_ = other.mapped_length_;
    other.map_ = nullptr;
    other.map_size_ = other.mapped_length_ = 0;
  }
  return *this;
}

}  // namespace ferncliff::verify
