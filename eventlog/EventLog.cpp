#include "eventlog/EventLog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace eventlog {

namespace {

constexpr char kSpecIdSignature[16] = "Spec ID Event03";
constexpr char kStartupLocalitySignature[16] = "StartupLocality";
constexpr size_t kSha1RecordHeaderSize = 32;  // PCRIndex, EventType, Digest, EventSize
constexpr size_t kEvent2HeaderSize = 12;      // PCRIndex, EventType, digests.count
constexpr size_t kSpecIdDataOffset = kSha1RecordHeaderSize;
constexpr size_t kReservedAlgorithms = 8;
// A Confidential Computing event log has the crypto-agile layout, its
// header record for measurement register 1.
constexpr uint32_t kCcelHeaderRegister = 1;

// A trust domain's log as td-shim writes it: the header at index 0 like a
// TPM log's, but every record for one of the four runtime measurement
// registers (indices 1 to 4: a CC log never has one for index 0, the
// trust domain's build-time measurement) and SHA-384 its only bank. A TPM
// log measures PCR 0 first, and almost always more than PCRs 1 to 4.
bool IsTdShimLog(const LogView &view) {
  if (view.spec_id.algorithms.size() != 1 || view.spec_id.algorithms[0].id != kAlgSha384) {
    return false;
  }
  bool any = false;
  for (const EventRef &event : view.events) {
    if (event.type == kEvNoAction) continue;
    if (event.pcr < 1 || event.pcr > 4) return false;
    any = true;
  }
  return any;
}

void Put16(Bytes &out, uint16_t value) {
  out.push_back((uint8_t)value);
  out.push_back((uint8_t)(value >> 8));
}

void Put32(Bytes &out, uint32_t value) {
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(value >> (8 * i)));
}

void PutBytes(Bytes &out, const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  out.insert(out.end(), bytes, bytes + size);
}

uint32_t Get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

bool AllZero(const uint8_t *data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (data[i] != 0) return false;
  }
  return true;
}

std::string Plural(size_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Where an algorithm stands in the header event's list. A short list is
// searched; a long one (a crafted header may list thousands) is indexed
// once, so that each lookup takes one step.
class AlgorithmTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;
  size_t Find(const std::vector<AlgorithmSize> &algorithms, uint16_t alg) {
    if (algorithms.size() <= kSearched) {
      for (size_t i = 0; i < algorithms.size(); i++) {
        if (algorithms[i].id == alg) return i;
      }
      return kNone;
    }
    if (index_.empty()) {
      index_.assign(size_t{UINT16_MAX} + 1, kAbsent);
      for (size_t i = 0; i < algorithms.size(); i++) index_[algorithms[i].id] = (uint32_t)i;
    }
    return index_[alg] == kAbsent ? kNone : index_[alg];
  }

 private:
  static constexpr size_t kSearched = 8;
  static constexpr uint32_t kAbsent = UINT32_MAX;
  std::vector<uint32_t> index_;
};

// Reads a log from front to back into a LogView and records the first
// fault; every length is checked against the input before it is believed.
class Decoder {
 public:
  Decoder(const uint8_t *data, size_t size, LogView &view)
      : data_(data), size_(size), view_(view) {}

  size_t offset() const { return offset_; }
  size_t OffsetOf(const uint8_t *p) const { return (size_t)(p - data_); }
  size_t left() const { return size_ - offset_; }
  const uint8_t *here() const { return data_ + offset_; }
  bool done() const { return offset_ == size_; }

  bool Fail(size_t offset, size_t event, std::string what) {
    view_.fault = LogFault{offset, event, std::move(what)};
    return false;
  }

  // True when only zero bytes are left (there is at least one): padding
  // after the last record. The first non-zero byte is remembered, so a
  // long run of zeros before it is scanned once.
  bool AtPadding() {
    if (done() || *here() != 0) return false;
    if (!scanned_ || next_nonzero_ < offset_) {
      scanned_ = true;
      next_nonzero_ = offset_;
      while (next_nonzero_ < size_ && data_[next_nonzero_] == 0) next_nonzero_++;
    }
    return next_nonzero_ == size_;
  }

  // One TCG_PCR_EVENT, the n-th record of the log; its one digest is added
  // to the view's digests.
  bool Sha1Record(size_t number, EventRef *event) {
    event->offset = offset_;
    if (left() < kSha1RecordHeaderSize) {
      return Fail(offset_, number,
                  "the record ends after " + std::to_string(left()) +
                      " of the 32 bytes of a TCG_PCR_EVENT header");
    }
    const uint8_t *p = here();
    event->pcr = Get32(p);
    event->type = Get32(p + 4);
    event->first_digest = (uint32_t)view_.digests.size();
    event->digest_count = 1;
    view_.digests.push_back({kAlgSha1, (uint16_t)kSha1DigestSize, p + 8});
    const uint32_t size = Get32(p + 28);
    offset_ += kSha1RecordHeaderSize;
    if (size > left()) return DataPastTheEnd(number, size);
    event->data = here();
    event->size = size;
    offset_ += size;
    return true;
  }

  // One TCG_PCR_EVENT2, the n-th record of the log.
  bool Event2Record(size_t number, EventRef *event) {
    const std::vector<AlgorithmSize> &algorithms = view_.spec_id.algorithms;
    event->offset = offset_;
    if (left() < kEvent2HeaderSize) {
      return Fail(offset_, number,
                  "the record ends after " + std::to_string(left()) +
                      " of the 12 bytes of a TCG_PCR_EVENT2 header");
    }
    const uint8_t *p = here();
    event->pcr = Get32(p);
    event->type = Get32(p + 4);
    const uint32_t count = Get32(p + 8);
    // Fewer digests than banks is what the field writes (an operating
    // system's events for some banks only): the record extends those it
    // names. More cannot be, with none twice.
    if (count > algorithms.size()) {
      return Fail(offset_ + 8, number,
                  "the record carries " + Plural(count, "digest") + "; the header event lists " +
                      (algorithms.size() == 1 ? "only 1 algorithm"
                                              : "only " + Plural(algorithms.size(), "algorithm")));
    }
    offset_ += kEvent2HeaderSize;
    event->first_digest = (uint32_t)view_.digests.size();
    event->digest_count = count;
    if (seen_.size() != algorithms.size()) seen_.assign(algorithms.size(), 0);
    for (uint32_t i = 0; i < count; i++) {
      if (left() < 2) return Fail(offset_, number, "the record ends inside its digest list");
      const uint16_t alg = Get16(here());
      // The digests come in the header's order as a rule: try that entry
      // first; the table finds any other in one step, however many
      // algorithms the header lists.
      const size_t listed = algorithms[i].id == alg ? i : table_.Find(algorithms, alg);
      if (listed == AlgorithmTable::kNone) {
        return Fail(offset_, number,
                    "digest of algorithm " + BankName(alg) + " not listed in the header event");
      }
      if (seen_[listed] == number) {
        return Fail(offset_, number, "two digests of algorithm " + BankName(alg));
      }
      seen_[listed] = (uint32_t)number;
      const uint16_t digest_size = algorithms[listed].digest_size;
      offset_ += 2;
      if (left() < digest_size) {
        return Fail(offset_, number,
                    "the record ends inside its " + BankName(alg) + " digest of " +
                        std::to_string(digest_size) + " bytes");
      }
      view_.digests.push_back({alg, digest_size, here()});
      offset_ += digest_size;
    }
    if (left() < 4) return Fail(offset_, number, "the record ends before its event size");
    const uint32_t size = Get32(here());
    offset_ += 4;
    if (size > left()) return DataPastTheEnd(number, size);
    event->data = here();
    event->size = size;
    offset_ += size;
    return true;
  }

 private:
  bool DataPastTheEnd(size_t number, uint32_t size) {
    return Fail(offset_ - 4, number,
                "event data of " + std::to_string(size) + " bytes runs past the end of the log (" +
                    Plural(left(), "byte") + " left)");
  }

  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
  size_t next_nonzero_ = 0;
  bool scanned_ = false;
  AlgorithmTable table_;
  std::vector<uint32_t> seen_;  // per listed algorithm: the record whose digest of it was read
  LogView &view_;
};

// The header record's data (signed "Spec ID Event03"), which starts at
// `begin` in the log and ends at `end`.
bool ParseSpecId(Decoder &decoder, const uint8_t *log, size_t begin, size_t end,
                 SpecIdEvent *spec_id) {
  size_t at = begin;
  auto fail = [&](size_t offset, const std::string &what) { return decoder.Fail(offset, 0, what); };
  auto has = [&](size_t bytes) { return end - at >= bytes; };
  if (!has(sizeof(kSpecIdSignature)) ||
      std::memcmp(log + at, kSpecIdSignature, sizeof(kSpecIdSignature)) != 0) {
    return fail(at, "the header event is not a Spec ID Event03 event (its signature differs)");
  }
  at += sizeof(kSpecIdSignature);
  if (!has(12)) return fail(at, "the header event ends inside its Spec ID structure");
  spec_id->platform_class = Get32(log + at);
  spec_id->spec_version_minor = log[at + 4];
  spec_id->spec_version_major = log[at + 5];
  spec_id->spec_errata = log[at + 6];
  spec_id->uintn_size = log[at + 7];
  if (spec_id->uintn_size != 1 && spec_id->uintn_size != 2) {
    return fail(at + 7, "the header event gives uintnSize " + std::to_string(spec_id->uintn_size) +
                            "; it must be 1 (32-bit UINTN) or 2 (64-bit)");
  }
  const uint32_t count = Get32(log + at + 8);
  at += 12;
  // Each entry takes 4 bytes: refuse a count the data cannot hold before
  // reserving anything for it.
  if (count == 0 || count > (end - at) / 4) {
    return fail(at - 4,
                "the header event lists " + std::to_string(count) + " algorithms" +
                    (count == 0 ? "; it needs at least one" : ", more than its data holds"));
  }
  spec_id->algorithms.clear();
  spec_id->algorithms.reserve(count);
  std::vector<bool> listed(size_t{UINT16_MAX} + 1);
  for (uint32_t i = 0; i < count; i++, at += 4) {
    AlgorithmSize entry{Get16(log + at), Get16(log + at + 2)};
    if (listed[entry.id]) {
      return fail(at, "the header event lists algorithm " + BankName(entry.id) + " twice");
    }
    listed[entry.id] = true;
    const HashAlgorithm *known = FindAlgorithm(entry.id);
    if (known != nullptr && known->digest_size != entry.digest_size) {
      return fail(at + 2, "the header event gives " + BankName(entry.id) + " a digest size of " +
                              std::to_string(entry.digest_size) + "; it has " +
                              std::to_string(known->digest_size));
    }
    if (entry.digest_size == 0) {
      return fail(at + 2,
                  "the header event gives algorithm " + BankName(entry.id) + " a digest size of 0");
    }
    spec_id->algorithms.push_back(entry);
  }
  if (!has(1)) return fail(at, "the header event ends before its vendor information size");
  const uint8_t vendor_size = log[at++];
  if (!has(vendor_size)) {
    return fail(at - 1, "the header event's vendorInfoSize gives " + Plural(vendor_size, "byte") +
                            " of vendor information, but only " + Plural(end - at, "byte") +
                            " of the event (" + Plural(end - begin, "byte") +
                            " by its EventSize) follow it: it runs past the header event");
  }
  spec_id->vendor_info.assign(log + at, log + at + vendor_size);
  at += vendor_size;
  if (at != end) {
    return fail(at, "the header event has " + Plural(end - at, "byte") + " after its data");
  }
  return true;
}

// The checks of an EV_NO_ACTION record after the header. `pcr0_extended`
// and `locality_seen` carry what earlier records did.
bool CheckNoAction(Decoder &decoder, const LogView &view, size_t number, const EventRef &event,
                   bool pcr0_extended, bool *locality_seen) {
  for (const DigestRef &digest : view.Digests(event)) {
    // A record for no PCR may carry anything: nothing is extended with it.
    if (event.pcr != kNoPcr && !AllZero(digest.digest, digest.size)) {
      return decoder.Fail(decoder.OffsetOf(digest.digest), number,
                          "EV_NO_ACTION record with a non-zero " + BankName(digest.alg) +
                              " digest: such records extend nothing and carry zero digests");
    }
  }
  const size_t data_at = decoder.OffsetOf(event.data);
  const size_t signature = sizeof(kStartupLocalitySignature);
  if (event.size >= sizeof(kSpecIdSignature) &&
      std::memcmp(event.data, kSpecIdSignature, sizeof(kSpecIdSignature)) == 0) {
    return decoder.Fail(data_at, number, "a second Spec ID Event03 header event");
  }
  if (event.size < signature ||
      std::memcmp(event.data, kStartupLocalitySignature, signature) != 0) {
    return true;
  }
  if (event.pcr != 0 || event.size != signature + 1) {
    return decoder.Fail(data_at, number,
                        "StartupLocality record of " + Plural(event.size, "byte") + " for PCR " +
                            std::to_string(event.pcr) + "; it has 17 bytes and belongs to PCR 0");
  }
  const uint8_t locality = event.data[signature];
  if (locality != 0 && locality != 3 && locality != 4) {
    return decoder.Fail(data_at + signature, number,
                        "StartupLocality " + std::to_string(locality) + "; it is 0, 3 or 4");
  }
  if (pcr0_extended || *locality_seen) {
    return decoder.Fail(event.offset, number,
                        *locality_seen ? "a second StartupLocality record"
                                       : "StartupLocality record after PCR 0 was extended");
  }
  *locality_seen = true;
  return true;
}

// Replays one bank, record by record.
class BankReplay {
 public:
  explicit BankReplay(uint16_t alg) : alg_(alg), digester_(alg) {
    for (Bytes &pcr : bank_) pcr.assign(digester_.size(), 0);
  }
  uint16_t alg() const { return alg_; }

  // `digest` is the record's digest of this bank, or null.
  void Record(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size, const uint8_t *digest,
              size_t digest_size) {
    if (type == kEvNoAction) {
      // The locality the TPM was started from is PCR 0's reset value.
      if (pcr == 0 && !pcr0_extended_ && IsStartupLocality(pcr, type, data, size)) {
        std::fill(bank_[0].begin(), bank_[0].end(), 0);
        bank_[0].back() = data[size - 1];
      }
      return;
    }
    if (pcr >= kPcrCount) return;
    // A CRTM in the hardware starts the TPM from locality 4 and measures
    // itself first.
    if (pcr == 0 && !pcr0_extended_ && type == kEvEfiHcrtmEvent) {
      std::fill(bank_[0].begin(), bank_[0].end(), 0);
      bank_[0].back() = 4;
    }
    pcr0_extended_ |= pcr == 0;
    if (digest != nullptr) digester_.Extend(bank_[pcr].data(), digest, digest_size);
  }
  // A read record, its digests at `digests` (LogView::digests).
  void Record(const EventRef &event, const DigestRef *digests) {
    const DigestRef *digest = nullptr;
    for (uint32_t d = 0; d < event.digest_count; d++) {
      if (digests[event.first_digest + d].alg == alg_) digest = &digests[event.first_digest + d];
    }
    Record(event.pcr, event.type, event.data, event.size, digest ? digest->digest : nullptr,
           digest ? digest->size : 0);
  }
  PcrBank Take() { return std::move(bank_); }

 private:
  uint16_t alg_;
  Digester digester_;
  PcrBank bank_;
  bool pcr0_extended_ = false;
};

}  // namespace

std::string LogFault::Text() const {
  return "event " + std::to_string(event) + " at byte " + std::to_string(offset) + ": " + what;
}

bool IsStartupLocality(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size) {
  return pcr == 0 && type == kEvNoAction && size == sizeof(kStartupLocalitySignature) + 1 &&
         std::memcmp(data, kStartupLocalitySignature, sizeof(kStartupLocalitySignature)) == 0;
}

std::vector<uint16_t> ComputableBanks(const SpecIdEvent &spec_id) {
  std::vector<uint16_t> banks;
  for (const AlgorithmSize &entry : spec_id.algorithms) {
    const HashAlgorithm *algorithm = FindAlgorithm(entry.id);
    if (algorithm != nullptr && algorithm->digest_size == entry.digest_size) {
      banks.push_back(entry.id);
    }
  }
  return banks;
}

LogFormat DetectFormat(const uint8_t *data, size_t size) {
  if (size <= kSpecIdDataOffset) return LogFormat::kSha1;
  // The signature's characters, without its NUL: a wrong last byte is a
  // fault of a crypto-agile header, not a reason to read another format.
  const size_t compare = std::min(size - kSpecIdDataOffset, sizeof(kSpecIdSignature) - 1);
  return std::memcmp(data + kSpecIdDataOffset, kSpecIdSignature, compare) == 0
             ? LogFormat::kCryptoAgile
             : LogFormat::kSha1;
}

SpecIdEvent SpecIdFor(const std::vector<uint16_t> &banks) {
  SpecIdEvent spec_id;
  for (uint16_t id : banks) {
    const HashAlgorithm *algorithm = FindAlgorithm(id);
    if (algorithm == nullptr) throw std::invalid_argument("unsupported bank " + std::to_string(id));
    spec_id.algorithms.push_back({id, algorithm->digest_size});
  }
  return spec_id;
}

Bytes EncodeSpecIdEvent(const SpecIdEvent &spec_id) {
  if (spec_id.vendor_info.size() > 0xFF) {
    throw std::invalid_argument("header vendor information is at most 255 bytes");
  }
  Bytes data;
  PutBytes(data, kSpecIdSignature, sizeof(kSpecIdSignature));
  Put32(data, spec_id.platform_class);
  data.push_back(spec_id.spec_version_minor);
  data.push_back(spec_id.spec_version_major);
  data.push_back(spec_id.spec_errata);
  data.push_back(spec_id.uintn_size);
  Put32(data, (uint32_t)spec_id.algorithms.size());
  for (const AlgorithmSize &entry : spec_id.algorithms) {
    Put16(data, entry.id);
    Put16(data, entry.digest_size);
  }
  data.push_back((uint8_t)spec_id.vendor_info.size());
  PutBytes(data, spec_id.vendor_info.data(), spec_id.vendor_info.size());
  Sha1Event event;
  event.pcr = 0;
  event.type = kEvNoAction;
  event.data = std::move(data);
  return EncodeSha1Event(event);
}

Bytes EncodeEvent2(const Event2 &event) {
  Bytes out;
  Put32(out, event.pcr);
  Put32(out, event.type);
  Put32(out, (uint32_t)event.digests.size());
  for (const DigestValue &value : event.digests) {
    Put16(out, value.alg);
    PutBytes(out, value.digest.data(), value.digest.size());
  }
  Put32(out, (uint32_t)event.data.size());
  PutBytes(out, event.data.data(), event.data.size());
  return out;
}

Bytes EncodeSha1Event(const Sha1Event &event) {
  if (event.digest.size() != kSha1DigestSize) {
    throw std::invalid_argument("a TCG_PCR_EVENT digest has 20 bytes");
  }
  Bytes out;
  Put32(out, event.pcr);
  Put32(out, event.type);
  PutBytes(out, event.digest.data(), event.digest.size());
  Put32(out, (uint32_t)event.data.size());
  PutBytes(out, event.data.data(), event.data.size());
  return out;
}

namespace {

// Tells a follower the records read, a run of them at a time: told one by
// one, the count's cache line went back and forth between the threads at
// every record, which slowed the reader by half.
void Tell(ReadProgress &progress, const LogView &view) {
  constexpr size_t kTold = 64;
  if (view.events.size() % kTold == 0) progress.Records(view.events.size());
}

// The most input whose records are told to a follower as they are read:
// the room made for every record it could hold (at 16 bytes each) is
// taken from the address space, not used.
constexpr size_t kFollowedBytes = size_t{16} << 20;

void ReadInto(const uint8_t *data, size_t size, LogView &view, ReadProgress *progress) {
  Decoder decoder(data, size, view);
  // Zeros read as records (PCR 0, type 0, a zero digest, no data) of either
  // format; padding is only ever taken after a real record.
  if (size > 0 && AllZero(data, size)) {
    decoder.Fail(0, 0, "the log holds nothing but " + Plural(size, "zero byte"));
    return;
  }
  if (view.format == LogFormat::kSha1) {
    // Room for every record the input can hold, one digest each.
    view.events.reserve(size / kSha1RecordHeaderSize);
    view.digests.reserve(size / kSha1RecordHeaderSize);
    if (progress != nullptr) progress->Header(view);
    for (size_t number = 0; !decoder.done(); number++) {
      if (decoder.AtPadding()) {
        view.padding = decoder.left();
        break;
      }
      EventRef event;
      if (!decoder.Sha1Record(number, &event)) return;
      if (event.type == kEvNoAction && event.pcr != kNoPcr &&
          !AllZero(data + event.offset + 8, kSha1DigestSize)) {
        decoder.Fail(event.offset + 8, number,
                     "EV_NO_ACTION record with a non-zero digest: such records extend nothing "
                     "and carry a zero digest");
        return;
      }
      view.events.push_back(event);
      if (progress != nullptr) Tell(*progress, view);
    }
    return;
  }

  if (size == 0) {
    decoder.Fail(0, 0, "the log is empty");
    return;
  }
  EventRef first;
  if (!decoder.Sha1Record(0, &first)) return;
  view.digests.clear();
  if (first.pcr == kCcelHeaderRegister && first.type == kEvNoAction) {
    decoder.Fail(0, 0,
                 "this is a Confidential Computing event log, not a TPM event log: its Spec ID "
                 "header record is for measurement register 1, where a TPM log's is for PCR 0 "
                 "(it records a confidential virtual machine's measurement registers, not a "
                 "TPM's PCRs)");
    return;
  }
  if (first.pcr != 0) {
    decoder.Fail(0, 0,
                 "the header event is for PCR " + std::to_string(first.pcr) +
                     "; it must be an EV_NO_ACTION record of PCR 0");
    return;
  }
  if (first.type != kEvNoAction) {
    decoder.Fail(4, 0,
                 "the header event has type " + std::to_string(first.type) +
                     "; it must be an EV_NO_ACTION record of PCR 0");
    return;
  }
  if (!AllZero(data + 8, kSha1DigestSize)) {
    decoder.Fail(8, 0, "the header event has a non-zero digest; an EV_NO_ACTION record has none");
    return;
  }
  if (!ParseSpecId(decoder, data, kSpecIdDataOffset, decoder.offset(), &view.spec_id)) {
    return;
  }
  view.header_size = decoder.offset();
  // Room for as many records as the input can hold, so that the arrays are
  // never copied as they grow; only the part used is ever touched. (Not
  // for a header of very many algorithms: the digests' room could then be
  // several times the log's size.)
  const std::vector<AlgorithmSize> &algorithms = view.spec_id.algorithms;
  // For a follower, room for every record the input can hold however few
  // digests each carries, so that none moves once told.
  const bool followed = progress != nullptr && decoder.left() <= kFollowedBytes;
  if (followed) {
    size_t smallest_digest = SIZE_MAX;
    for (const AlgorithmSize &entry : algorithms) {
      smallest_digest = std::min<size_t>(smallest_digest, entry.digest_size);
    }
    view.events.reserve(decoder.left() / (kEvent2HeaderSize + 4));
    view.digests.reserve(decoder.left() / (2 + smallest_digest));
    progress->Header(view);
  } else if (algorithms.size() <= kReservedAlgorithms) {
    size_t smallest = kEvent2HeaderSize + 4;
    for (const AlgorithmSize &entry : algorithms) smallest += 2 + entry.digest_size;
    view.events.reserve(decoder.left() / smallest);
    view.digests.reserve(decoder.left() / smallest * algorithms.size());
  }

  bool pcr0_extended = false, locality_seen = false;
  for (size_t number = 1; !decoder.done(); number++) {
    if (decoder.AtPadding()) {
      view.padding = decoder.left();
      break;
    }
    EventRef event;
    if (!decoder.Event2Record(number, &event)) return;
    if (event.type == kEvNoAction) {
      if (!CheckNoAction(decoder, view, number, event, pcr0_extended, &locality_seen)) return;
    } else if (event.pcr == 0) {
      pcr0_extended = true;
    }
    view.events.push_back(event);
    if (followed) Tell(*progress, view);
  }
  if (!followed && IsTdShimLog(view)) {
    view.events.clear();
    view.digests.clear();
    view.padding = 0;
    decoder.Fail(0, 0,
                 "this is a Confidential Computing event log, not a TPM event log: its records "
                 "are for measurement registers 1 to 4 alone, in SHA-384 alone, as a trust "
                 "domain's are (its header record is at index 0, where td-shim puts it); it "
                 "records a confidential virtual machine's measurement registers, not a TPM's "
                 "PCRs");
  }
  return;
}

// What a record copied out of the input shares with either kind of record.
template <typename Event>
Event Copied(const EventRef &ref) {
  Event event;
  event.pcr = ref.pcr;
  event.type = ref.type;
  event.offset = ref.offset;
  event.data.assign(ref.data, ref.data + ref.size);
  return event;
}

}  // namespace

namespace {

LogView Read(const uint8_t *data, size_t size, LogFormat format, ReadProgress *progress) {
  LogView view;
  view.format = format;
  ReadInto(data, size, view, progress);
  // A record refused halfway leaves digests that belong to no record.
  const EventRef *last = view.events.empty() ? nullptr : &view.events.back();
  view.digests.resize(last ? last->first_digest + last->digest_count : 0);
  if (progress != nullptr) progress->Records(view.events.size());
  return view;
}

}  // namespace

LogView ReadLog(const uint8_t *data, size_t size, LogFormat format) {
  return Read(data, size, format, nullptr);
}

LogView ReadLog(const uint8_t *data, size_t size, LogFormat format, ReadProgress &progress) {
  // Ended whatever happens, so that a follower never waits for nothing.
  struct Ending {
    ReadProgress &progress;
    ~Ending() { progress.Finish(); }
  } ending{progress};
  return Read(data, size, format, &progress);
}

void ReadProgress::Header(const LogView &view) {
  banks_ = ReplayedBanks(view.format, view.spec_id);
  events_ = view.events.data();
  digests_ = view.digests.data();
  header_.store(true, std::memory_order_release);
}

std::optional<std::vector<uint16_t>> ReadProgress::Banks() const {
  for (;;) {
    const bool finished = finished_.load(std::memory_order_acquire);
    if (header_.load(std::memory_order_acquire)) return banks_;
    if (finished) return std::nullopt;
    std::this_thread::yield();
  }
}

CryptoAgileLog DecodeCryptoAgileLog(const uint8_t *data, size_t size) {
  LogView view = ReadLog(data, size, LogFormat::kCryptoAgile);
  CryptoAgileLog log;
  log.spec_id = std::move(view.spec_id);
  log.header_size = view.header_size;
  log.fault = std::move(view.fault);
  log.padding = view.padding;
  log.events.reserve(view.events.size());
  for (const EventRef &ref : view.events) {
    Event2 event = Copied<Event2>(ref);
    for (const DigestRef &digest : view.Digests(ref)) {
      event.digests.push_back({digest.alg, Bytes(digest.digest, digest.digest + digest.size)});
    }
    log.events.push_back(std::move(event));
  }
  return log;
}

Sha1Log DecodeSha1Log(const uint8_t *data, size_t size) {
  LogView view = ReadLog(data, size, LogFormat::kSha1);
  Sha1Log log;
  log.fault = std::move(view.fault);
  log.padding = view.padding;
  log.events.reserve(view.events.size());
  for (const EventRef &ref : view.events) {
    Sha1Event event = Copied<Sha1Event>(ref);
    const DigestRef &digest = view.digests[ref.first_digest];
    event.digest.assign(digest.digest, digest.digest + digest.size);
    log.events.push_back(std::move(event));
  }
  return log;
}

PcrBank ReplayBank(std::span<const EventRef> events, std::span<const DigestRef> digests,
                   uint16_t alg) {
  BankReplay replay(alg);
  for (const EventRef &event : events) replay.Record(event, digests.data());
  return replay.Take();
}

std::optional<PcrBank> ReplayFollowing(const ReadProgress &progress, uint16_t alg) {
  if (!progress.Banks()) return std::nullopt;
  BankReplay replay(alg);
  for (size_t next = 0;;) {
    const bool finished = progress.finished();
    const size_t ready = progress.records();
    for (; next < ready; next++) replay.Record(progress.events()[next], progress.digests());
    if (finished) break;
    std::this_thread::yield();  // the reader is ahead as a rule: this is seldom reached
  }
  return replay.Take();
}

PcrBank ReplayBank(const LogView &log, uint16_t alg) {
  return ReplayBank(log.events, log.digests, alg);
}

std::vector<uint16_t> ReplayedBanks(LogFormat format, const SpecIdEvent &spec_id) {
  return format == LogFormat::kSha1 ? std::vector<uint16_t>{kAlgSha1} : ComputableBanks(spec_id);
}

std::map<uint16_t, PcrBank> Replay(const LogView &log) {
  const std::vector<uint16_t> banks = ReplayedBanks(log.format, log.spec_id);
  std::map<uint16_t, PcrBank> result;
  for (uint16_t alg : banks) result[alg] = ReplayBank(log, alg);
  return result;
}

std::map<uint16_t, PcrBank> Replay(const CryptoAgileLog &log) {
  std::map<uint16_t, PcrBank> result;
  for (uint16_t alg : ComputableBanks(log.spec_id)) {
    BankReplay replay(alg);
    for (const Event2 &event : log.events) {
      const DigestValue *digest = nullptr;
      for (const DigestValue &candidate : event.digests) {
        if (candidate.alg == alg) digest = &candidate;
      }
      replay.Record(event.pcr, event.type, event.data.data(), event.data.size(),
                    digest ? digest->digest.data() : nullptr, digest ? digest->digest.size() : 0);
    }
    result[alg] = replay.Take();
  }
  return result;
}

PcrBank ReplaySha1(const Sha1Log &log) {
  BankReplay replay(kAlgSha1);
  for (const Sha1Event &event : log.events) {
    replay.Record(event.pcr, event.type, event.data.data(), event.data.size(), event.digest.data(),
                  event.digest.size());
  }
  return replay.Take();
}

}  // namespace eventlog
