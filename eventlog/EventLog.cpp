#include "eventlog/EventLog.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace eventlog {

namespace {

constexpr char kSpecIdSignature[16] = "Spec ID Event03";
constexpr char kStartupLocalitySignature[16] = "StartupLocality";
constexpr size_t kSha1RecordHeaderSize = 32;  // PCRIndex, EventType, Digest, EventSize
constexpr size_t kEvent2HeaderSize = 12;      // PCRIndex, EventType, digests.count
constexpr size_t kSpecIdDataOffset = kSha1RecordHeaderSize;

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

bool AllZero(const Bytes &bytes) { return AllZero(bytes.data(), bytes.size()); }

std::string Plural(size_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Reads a log from front to back and records the first fault; every
// length is checked against the input before it is believed.
class Decoder {
 public:
  Decoder(const uint8_t *data, size_t size, std::optional<LogFault> &fault)
      : data_(data), size_(size), fault_(fault) {}

  size_t offset() const { return offset_; }
  size_t left() const { return size_ - offset_; }
  const uint8_t *here() const { return data_ + offset_; }

  bool Fail(size_t offset, size_t event, std::string what) {
    fault_ = LogFault{offset, event, std::move(what)};
    return false;
  }

  // True when only zero bytes are left (there is at least one): padding
  // after the last record. The first non-zero byte is remembered, so a
  // long run of zeros before it is scanned once.
  bool AtPadding() {
    if (done() || *here() != 0) return false;
    if (next_nonzero_ < offset_) {
      next_nonzero_ = offset_;
      while (next_nonzero_ < size_ && data_[next_nonzero_] == 0) next_nonzero_++;
    }
    return next_nonzero_ == size_;
  }
  bool done() const { return offset_ == size_; }

  // One TCG_PCR_EVENT, the n-th record of the log.
  bool Sha1Record(size_t number, Sha1Event *event) {
    event->offset = offset_;
    if (left() < kSha1RecordHeaderSize) {
      return Fail(offset_, number,
                  "the record ends after " + std::to_string(left()) +
                      " of the 32 bytes of a TCG_PCR_EVENT header");
    }
    const uint8_t *p = here();
    event->pcr = Get32(p);
    event->type = Get32(p + 4);
    event->digest.assign(p + 8, p + 8 + kSha1DigestSize);
    const uint32_t size = Get32(p + 28);
    offset_ += kSha1RecordHeaderSize;
    if (size > left()) return DataPastTheEnd(number, size);
    event->data.assign(here(), here() + size);
    offset_ += size;
    return true;
  }

  // One TCG_PCR_EVENT2, the n-th record of the log.
  bool Event2Record(size_t number, const SpecIdEvent &spec_id, Event2 *event) {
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
    if (count != spec_id.algorithms.size()) {
      return Fail(offset_ + 8, number,
                  "the record carries " + Plural(count, "digest") + "; the header event lists " +
                      Plural(spec_id.algorithms.size(), "algorithm"));
    }
    offset_ += kEvent2HeaderSize;
    event->digests.clear();
    event->digests.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
      if (left() < 2) return Fail(offset_, number, "the record ends inside its digest list");
      const uint16_t alg = Get16(here());
      const AlgorithmSize *listed = nullptr;
      for (const AlgorithmSize &entry : spec_id.algorithms) {
        if (entry.id == alg) listed = &entry;
      }
      if (listed == nullptr) {
        return Fail(offset_, number,
                    "digest of algorithm " + BankName(alg) + " not listed in the header event");
      }
      for (const DigestValue &seen : event->digests) {
        if (seen.alg == alg) {
          return Fail(offset_, number, "two digests of algorithm " + BankName(alg));
        }
      }
      offset_ += 2;
      if (left() < listed->digest_size) {
        return Fail(offset_, number,
                    "the record ends inside its " + BankName(alg) + " digest of " +
                        std::to_string(listed->digest_size) + " bytes");
      }
      event->digests.push_back({alg, Bytes(here(), here() + listed->digest_size)});
      offset_ += listed->digest_size;
    }
    if (left() < 4) return Fail(offset_, number, "the record ends before its event size");
    const uint32_t size = Get32(here());
    offset_ += 4;
    if (size > left()) return DataPastTheEnd(number, size);
    event->data.assign(here(), here() + size);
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
  std::optional<LogFault> &fault_;
};

// The Spec ID Event03 structure, the data of the header record, which
// starts at `begin` in the log and ends at `end`.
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
  for (uint32_t i = 0; i < count; i++, at += 4) {
    AlgorithmSize entry{Get16(log + at), Get16(log + at + 2)};
    for (const AlgorithmSize &seen : spec_id->algorithms) {
      if (seen.id == entry.id) {
        return fail(at, "the header event lists algorithm " + BankName(entry.id) + " twice");
      }
    }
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
    return fail(at - 1, "vendor information of " + std::to_string(vendor_size) +
                            " bytes runs past the end of the header event");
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
bool CheckNoAction(Decoder &decoder, size_t number, const Event2 &event, bool pcr0_extended,
                   bool *locality_seen) {
  size_t at = event.offset + kEvent2HeaderSize;
  for (const DigestValue &value : event.digests) {
    if (!AllZero(value.digest)) {
      return decoder.Fail(at + 2, number,
                          "EV_NO_ACTION record with a non-zero " + BankName(value.alg) +
                              " digest: such records extend nothing and carry zero digests");
    }
    at += 2 + value.digest.size();
  }
  const size_t data_at = at + 4;
  const size_t signature = sizeof(kStartupLocalitySignature);
  if (event.data.size() >= sizeof(kSpecIdSignature) &&
      std::memcmp(event.data.data(), kSpecIdSignature, sizeof(kSpecIdSignature)) == 0) {
    return decoder.Fail(data_at, number, "a second Spec ID Event03 header event");
  }
  if (event.data.size() < signature ||
      std::memcmp(event.data.data(), kStartupLocalitySignature, signature) != 0) {
    return true;
  }
  if (event.pcr != 0 || event.data.size() != signature + 1) {
    return decoder.Fail(data_at, number,
                        "StartupLocality record of " + Plural(event.data.size(), "byte") +
                            " for PCR " + std::to_string(event.pcr) +
                            "; it has 17 bytes and belongs to PCR 0");
  }
  const uint8_t locality = event.data.back();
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

}  // namespace

std::string LogFault::Text() const {
  return "event " + std::to_string(event) + " at byte " + std::to_string(offset) + ": " + what;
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

CryptoAgileLog DecodeCryptoAgileLog(const uint8_t *data, size_t size) {
  CryptoAgileLog log;
  Decoder decoder(data, size, log.fault);
  if (size == 0) {
    decoder.Fail(0, 0, "the log is empty");
    return log;
  }
  Sha1Event first;
  if (!decoder.Sha1Record(0, &first)) return log;
  if (first.pcr != 0) {
    decoder.Fail(0, 0,
                 "the header event is for PCR " + std::to_string(first.pcr) +
                     "; it must be an EV_NO_ACTION record of PCR 0");
    return log;
  }
  if (first.type != kEvNoAction) {
    decoder.Fail(4, 0,
                 "the header event has type " + std::to_string(first.type) +
                     "; it must be an EV_NO_ACTION record of PCR 0");
    return log;
  }
  if (!AllZero(first.digest)) {
    decoder.Fail(8, 0, "the header event has a non-zero digest; an EV_NO_ACTION record has none");
    return log;
  }
  if (!ParseSpecId(decoder, data, kSpecIdDataOffset, decoder.offset(), &log.spec_id)) return log;
  log.header_size = decoder.offset();

  bool pcr0_extended = false, locality_seen = false;
  for (size_t number = 1; !decoder.done(); number++) {
    if (decoder.AtPadding()) {
      log.padding = decoder.left();
      break;
    }
    Event2 event;
    if (!decoder.Event2Record(number, log.spec_id, &event)) return log;
    if (event.type == kEvNoAction) {
      if (!CheckNoAction(decoder, number, event, pcr0_extended, &locality_seen)) return log;
    } else if (event.pcr == 0) {
      pcr0_extended = true;
    }
    log.events.push_back(std::move(event));
  }
  return log;
}

Sha1Log DecodeSha1Log(const uint8_t *data, size_t size) {
  Sha1Log log;
  Decoder decoder(data, size, log.fault);
  for (size_t number = 0; !decoder.done(); number++) {
    if (decoder.AtPadding()) {
      if (number == 0) {
        decoder.Fail(0, 0, "the log holds nothing but " + Plural(size, "zero byte"));
        return log;
      }
      log.padding = decoder.left();
      break;
    }
    Sha1Event event;
    if (!decoder.Sha1Record(number, &event)) return log;
    if (event.type == kEvNoAction && !AllZero(event.digest)) {
      decoder.Fail(event.offset + 8, number,
                   "EV_NO_ACTION record with a non-zero digest: such records extend nothing and "
                   "carry a zero digest");
      return log;
    }
    log.events.push_back(std::move(event));
  }
  return log;
}

std::map<uint16_t, PcrBank> Replay(const CryptoAgileLog &log) {
  struct Bank {
    uint16_t id;
    Digester digester;
    PcrBank *pcrs;
  };
  std::map<uint16_t, PcrBank> banks;
  std::vector<Bank> computable;
  for (const AlgorithmSize &entry : log.spec_id.algorithms) {
    const HashAlgorithm *algorithm = FindAlgorithm(entry.id);
    if (algorithm == nullptr || algorithm->digest_size != entry.digest_size) continue;
    PcrBank &bank = banks[entry.id];
    for (Bytes &pcr : bank) pcr.assign(entry.digest_size, 0);
    computable.push_back({entry.id, Digester(entry.id), &bank});
  }
  bool pcr0_extended = false;
  for (const Event2 &event : log.events) {
    if (event.type == kEvNoAction) {
      // The locality the TPM was started from is PCR 0's reset value.
      if (event.pcr == 0 && !pcr0_extended &&
          event.data.size() == sizeof(kStartupLocalitySignature) + 1 &&
          std::memcmp(event.data.data(), kStartupLocalitySignature,
                      sizeof(kStartupLocalitySignature)) == 0) {
        for (auto &[id, bank] : banks) {
          std::fill(bank[0].begin(), bank[0].end(), 0);
          bank[0].back() = event.data.back();
        }
      }
      continue;
    }
    if (event.pcr >= kPcrCount) continue;
    pcr0_extended |= event.pcr == 0;
    for (const DigestValue &value : event.digests) {
      for (Bank &bank : computable) {
        if (bank.id != value.alg) continue;
        Bytes &pcr = (*bank.pcrs)[event.pcr];
        bank.digester.Extend(pcr.data(), value.digest.data(), value.digest.size());
      }
    }
  }
  return banks;
}

PcrBank ReplaySha1(const Sha1Log &log) {
  PcrBank bank;
  for (Bytes &pcr : bank) pcr.assign(kSha1DigestSize, 0);
  Digester sha1(kAlgSha1);
  for (const Sha1Event &event : log.events) {
    if (event.type == kEvNoAction || event.pcr >= kPcrCount) continue;
    sha1.Extend(bank[event.pcr].data(), event.digest.data(), event.digest.size());
  }
  return bank;
}

}  // namespace eventlog
