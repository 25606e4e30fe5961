/*
 * Encodes, decodes and replays TCG event logs in the crypto-agile and the SHA-1 format. Decoding
 * runs over a bounds-checked Reader: the header event is parsed first, because its algorithm list
 * gives the digest sizes needed to walk the later records. Replay then folds the logged digests
 * into simulated PCR banks, using OpenSSL for the hashing. Decoders report malformed input through
 * the log's error text, whereas the encoders and Hash throw.
 */
#include "sim/EventLog.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "sim/Format.h"

namespace sim {

namespace {

// Fifteen characters and the terminating null fill the 16 bytes, and the null is compared and
// written too.
constexpr char kSpecIdSignature[16] = "Spec ID Event03";
constexpr char kStartupLocalitySignature[16] = "StartupLocality";

// These are OpenSSL's lookup names, separate from the bank names in Algorithms. An identifier
// without one yields null, which Hash turns into an exception.
const char *OpenSslName(uint16_t id) {
  switch (id) {
    case 0x0004:
      return "SHA1";
    case 0x000B:
      return "SHA256";
    case 0x000C:
      return "SHA384";
    case 0x000D:
      return "SHA512";
    case 0x0012:
      return "SM3";
  }
  return nullptr;
}

// Low byte first whatever the host's byte order: 0x000B is written as 0B 00.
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

// Bounds-checked little-endian reader over foreign input.
class Reader {
 public:
  // The data is borrowed, not copied, so it must outlive the reader.
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t offset() const { return offset_; }
  // Each read checks the length before it advances, so offset_ never passes size_ and this
  // subtraction cannot wrap.
  size_t left() const { return size_ - offset_; }
  bool done() const { return offset_ == size_; }

  bool U8(uint8_t *value) {
    if (left() < 1) return false;
    *value = data_[offset_++];
    return true;
  }
  bool U16(uint16_t *value) {
    if (left() < 2) return false;
    *value = (uint16_t)(data_[offset_] | (data_[offset_ + 1] << 8));
    offset_ += 2;
    return true;
  }
  bool U32(uint32_t *value) {
    if (left() < 4) return false;
    *value = 0;
    // Widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    for (int i = 0; i < 4; i++) *value |= (uint32_t)data_[offset_ + i] << (8 * i);
    offset_ += 4;
    return true;
  }
  // Comparing against what is left, rather than adding to the offset, keeps a huge size field from
  // wrapping. A size of zero succeeds and gives an empty buffer.
  bool Take(size_t size, Bytes *out) {
    if (left() < size) return false;
    out->assign(data_ + offset_, data_ + offset_ + size);
    offset_ += size;
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

// Reads one TCG_PCR_EVENT; false (reader position unspecified) when the
// input ends inside it.
bool ReadSha1Event(Reader &reader, Sha1Event *event, std::string *error) {
  event->offset = reader.offset();
  uint32_t size = 0;
  if (!reader.U32(&event->pcr) || !reader.U32(&event->type) ||
      !reader.Take(kSha1DigestSize, &event->digest) || !reader.U32(&size)) {
    *error = "truncated TCG_PCR_EVENT header at offset " + std::to_string(event->offset);
    return false;
  }
  if (!reader.Take(size, &event->data)) {
    *error = "event data of " + std::to_string(size) +
             " bytes runs past the end of the log (record at offset " +
             std::to_string(event->offset) + ")";
    return false;
  }
  return true;
}

// Parses the data of the header event. On failure the fields read so far stay in spec_id, so the
// caller must go by the return value.
bool ParseSpecId(const Bytes &data, SpecIdEvent *spec_id, std::string *error) {
  Reader reader(data.data(), data.size());
  Bytes signature;
  uint32_t count = 0;
  if (!reader.Take(sizeof(kSpecIdSignature), &signature) ||
      std::memcmp(signature.data(), kSpecIdSignature, sizeof(kSpecIdSignature)) != 0) {
    *error = "first record is not a Spec ID Event03 event";
    return false;
  }
  // The minor version comes before the major one, in the same order as EncodeSpecIdEvent writes
  // them.
  if (!reader.U32(&spec_id->platform_class) || !reader.U8(&spec_id->spec_version_minor) ||
      !reader.U8(&spec_id->spec_version_major) || !reader.U8(&spec_id->spec_errata) ||
      !reader.U8(&spec_id->uintn_size) || !reader.U32(&count)) {
    *error = "truncated header event";
    return false;
  }
  // Each entry takes 4 bytes: refuse a count the data cannot hold before
  // reserving anything for it.
  if (count == 0 || count > reader.left() / 4) {
    *error = "header event lists " + std::to_string(count) + " algorithms";
    return false;
  }
  spec_id->algorithms.clear();
  for (uint32_t i = 0; i < count; i++) {
    AlgorithmSize entry;
    // These two reads cannot fail: the count check above reserved 4 bytes for each entry, for
    // example 12 for three algorithms.
    reader.U16(&entry.id);
    reader.U16(&entry.digest_size);
    for (const AlgorithmSize &seen : spec_id->algorithms) {
      if (seen.id == entry.id) {
        *error = "header event lists algorithm " + std::to_string(entry.id) + " twice";
        return false;
      }
    }
    spec_id->algorithms.push_back(entry);
  }
  uint8_t vendor_size = 0;
  if (!reader.U8(&vendor_size) || !reader.Take(vendor_size, &spec_id->vendor_info)) {
    *error = "truncated header vendor information";
    return false;
  }
  // Leftover bytes mean that the count or a length disagrees with the record's size, so the header
  // is refused.
  if (!reader.done()) {
    *error = "header event has " + std::to_string(reader.left()) + " bytes after its data";
    return false;
  }
  return true;
}

// Reads one TCG_PCR_EVENT2. With a SHA-1 and a SHA-256 digest and 4 bytes of data it takes 12 + 22
// + 34 + 4 + 4 = 76 bytes.
bool ReadEvent2(Reader &reader, const SpecIdEvent &spec_id, Event2 *event, std::string *error) {
  event->offset = reader.offset();
  const std::string where = " (record at offset " + std::to_string(event->offset) + ")";
  uint32_t count = 0;
  if (!reader.U32(&event->pcr) || !reader.U32(&event->type) || !reader.U32(&count)) {
    *error = "truncated TCG_PCR_EVENT2 header" + where;
    return false;
  }
  // A digest value is at least its 2-byte algorithm identifier.
  if (count > spec_id.algorithms.size() || count > reader.left() / 2) {
    *error = "record carries " + std::to_string(count) + " digests" + where;
    return false;
  }
  event->digests.clear();
  for (uint32_t i = 0; i < count; i++) {
    DigestValue value;
    if (!reader.U16(&value.alg)) {
      *error = "truncated digest list" + where;
      return false;
    }
    const AlgorithmSize *known = nullptr;
    for (const AlgorithmSize &entry : spec_id.algorithms) {
      if (entry.id == value.alg) known = &entry;
    }
    // The record stores no digest lengths, so after an unlisted algorithm there is no way to find
    // where the next field starts.
    if (known == nullptr) {
      *error = "digest of algorithm " + std::to_string(value.alg) +
               " not listed in the header event" + where;
      return false;
    }
    for (const DigestValue &seen : event->digests) {
      if (seen.alg == value.alg) {
        *error = "two digests of algorithm " + std::to_string(value.alg) + where;
        return false;
      }
    }
    // The size comes from the log's own header, not from Algorithms, so digests of an algorithm
    // unknown here can still be decoded.
    if (!reader.Take(known->digest_size, &value.digest)) {
      *error = "truncated digest" + where;
      return false;
    }
    event->digests.push_back(std::move(value));
  }
  uint32_t size = 0;
  if (!reader.U32(&size)) {
    *error = "truncated event size" + where;
    return false;
  }
  if (!reader.Take(size, &event->data)) {
    *error =
        "event data of " + std::to_string(size) + " bytes runs past the end of the log" + where;
    return false;
  }
  return true;
}

}  // namespace

std::string BankName(uint16_t id) {
  const HashAlgorithm *algorithm = FindAlgorithm(id);
  return algorithm ? algorithm->name : Hex(id);
}

const std::vector<HashAlgorithm> &Algorithms() {
  // Static, so the pointers FindAlgorithm returns stay valid after the call.
  static const std::vector<HashAlgorithm> algorithms = {
      {0x0004, 0x01, 20, "sha1"},   {0x000B, 0x02, 32, "sha256"},  {0x000C, 0x04, 48, "sha384"},
      {0x000D, 0x08, 64, "sha512"}, {0x0012, 0x10, 32, "sm3_256"},
  };
  return algorithms;
}

const HashAlgorithm *FindAlgorithm(uint16_t id) {
  for (const HashAlgorithm &algorithm : Algorithms()) {
    if (algorithm.id == id) return &algorithm;
  }
  return nullptr;
}

const HashAlgorithm *FindAlgorithm(std::string_view name) {
  for (const HashAlgorithm &algorithm : Algorithms()) {
    if (name == algorithm.name) return &algorithm;
  }
  return nullptr;
}

Bytes Hash(uint16_t id, const void *data, size_t size) {
  const char *name = OpenSslName(id);
  // A null digest covers both an identifier without a name and an algorithm this OpenSSL does not
  // provide.
  const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
  if (md == nullptr) {
    throw std::invalid_argument("hash algorithm " + std::to_string(id) + " not available");
  }
  // Sized for the largest digest, then cut to the length OpenSSL reports, such as 32 bytes for
  // SHA-256.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  digest.resize(length);
  return digest;
}

// The new value is the hash of the old value followed by the digest, so the order of events
// matters. For SHA-256, 32 + 32 bytes are hashed down to 32.
Bytes Extend(uint16_t id, const Bytes &pcr, const Bytes &digest) {
  Bytes input = pcr;
  input.insert(input.end(), digest.begin(), digest.end());
  return Hash(id, input.data(), input.size());
}

// Keeps the order of the banks given. They must be distinct and at least one, because ParseSpecId
// refuses a header with a repeated algorithm or none.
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
  // The length field is a single byte, so a longer block could not be described.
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
  // The header travels in the older SHA-1 record format. With two algorithms and no vendor
  // information its data is 37 bytes, and the record adds 32 more.
  Sha1Event event;
  event.pcr = 0;
  event.type = kEvNoAction;
  event.data = std::move(data);
  return EncodeSha1Event(event);
}

// Digests are written without their length and are not checked here: each must have the size the
// header event lists for its algorithm, or a reader loses its place.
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

// On an error the events decoded before the bad record are kept and error says what was wrong.
// Empty input is an error, since the header record is required.
CryptoAgileLog DecodeCryptoAgileLog(const uint8_t *data, size_t size) {
  CryptoAgileLog log;
  Reader reader(data, size);
  Sha1Event first;
  if (!ReadSha1Event(reader, &first, &log.error)) {
    return log;
  }
  if (first.pcr != 0 || first.type != kEvNoAction || first.digest != Bytes(kSha1DigestSize, 0)) {
    log.error = "first record is not an EV_NO_ACTION record of PCR 0 with a zero digest";
    return log;
  }
  if (!ParseSpecId(first.data, &log.spec_id, &log.error)) {
    return log;
  }
  while (!reader.done()) {
    Event2 event;
    if (!ReadEvent2(reader, log.spec_id, &event, &log.error)) {
      return log;
    }
    log.events.push_back(std::move(event));
  }
  return log;
}

// Unlike the crypto-agile form this one has no mandatory header, so empty input gives an empty log
// without an error.
Sha1Log DecodeSha1Log(const uint8_t *data, size_t size) {
  Sha1Log log;
  Reader reader(data, size);
  while (!reader.done()) {
    Sha1Event event;
    if (!ReadSha1Event(reader, &event, &log.error)) {
      return log;
    }
    log.events.push_back(std::move(event));
  }
  return log;
}

// Computes the PCR values the log implies. The logged digests are extended as they stand; they are
// not compared with a hash of the event data.
std::map<uint16_t, PcrBank> Replay(const CryptoAgileLog &log) {
  std::map<uint16_t, PcrBank> banks;
  for (const AlgorithmSize &entry : log.spec_id.algorithms) {
    const HashAlgorithm *algorithm = FindAlgorithm(entry.id);
    // A bank that cannot be recomputed, because its algorithm is unknown or its listed size
    // differs, is left out of the result. Its digests are skipped further down.
    if (algorithm == nullptr || algorithm->digest_size != entry.digest_size) continue;
    PcrBank &bank = banks[entry.id];
    for (Bytes &pcr : bank) pcr.assign(entry.digest_size, 0);
  }
  bool pcr0_extended = false;
  for (const Event2 &event : log.events) {
    if (event.type == kEvNoAction) {
      // The locality the TPM was started from is PCR 0's reset value.
      if (event.pcr == 0 && !pcr0_extended &&
          event.data.size() == sizeof(kStartupLocalitySignature) + 1 &&
          std::memcmp(event.data.data(), kStartupLocalitySignature,
                      sizeof(kStartupLocalitySignature)) == 0) {
        // The byte after the signature becomes the last byte of PCR 0 in every bank: locality 3
        // gives zeros ending in 03. Once PCR 0 has been extended such a record is ignored, as a
        // reset would discard those extends.
        for (auto &[id, bank] : banks) {
          std::fill(bank[0].begin(), bank[0].end(), 0);
          bank[0].back() = event.data.back();
        }
      }
      // EV_NO_ACTION records are informational and are not extended into a PCR.
      continue;
    }
    // The index comes from the log, so it is checked before it selects an array element.
    if (event.pcr >= kPcrCount) continue;
    pcr0_extended |= event.pcr == 0;
    for (const DigestValue &value : event.digests) {
      auto it = banks.find(value.alg);
      if (it == banks.end()) continue;
      Bytes &pcr = it->second[event.pcr];
      pcr = Extend(value.alg, pcr, value.digest);
    }
  }
  return banks;
}

// The same folding for a single SHA-1 bank, but without startup locality: PCR 0 starts from zeros
// here.
PcrBank ReplaySha1(const Sha1Log &log) {
  PcrBank bank;
  for (Bytes &pcr : bank) pcr.assign(kSha1DigestSize, 0);
  for (const Sha1Event &event : log.events) {
    if (event.type == kEvNoAction || event.pcr >= kPcrCount) continue;
    bank[event.pcr] = Extend(0x0004, bank[event.pcr], event.digest);
  }
  return bank;
}

std::string HexBytes(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    // High half first, so 0x3A becomes 3a.
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

}  // namespace sim
