#include "tools/secureboot/VariableStore.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "eventlog/Text.h"
#include "tools/secureboot/SignatureList.h"

namespace ferncliff::secureboot {

const Guid kSystemNvDataFvGuid = Guid::Parse("FFF12B8D-7696-4C8B-A985-2747075B4F50");
const Guid kAuthenticatedVariableGuid = Guid::Parse("AAF32C78-947B-439A-A180-2E144EC37792");
const Guid kGlobalVariableGuid = Guid::Parse("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const Guid kImageSecurityDatabaseGuid = Guid::Parse("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");

namespace {

constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr uint8_t kFvRevision = 2;
constexpr size_t kFvHeaderFixedSize = 56;  // up to the block map
constexpr size_t kStoreHeaderSize = 28;
constexpr uint8_t kStoreFormatted = 0x5A;
constexpr uint8_t kStoreHealthy = 0xFE;
constexpr uint16_t kVariableStartId = 0x55AA;
constexpr size_t kHeaderAlignment = 4;
constexpr uint8_t kErased = 0xFF;

// Offsets in the authenticated variable header.
constexpr size_t kStateOffset = 2;
constexpr size_t kAttributesOffset = 4;
constexpr size_t kMonotonicCountOffset = 8;
constexpr size_t kTimeStampOffset = 16;
constexpr size_t kPubKeyIndexOffset = 32;
constexpr size_t kNameSizeOffset = 36;
constexpr size_t kDataSizeOffset = 40;
constexpr size_t kVendorGuidOffset = 44;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long)value);
  return text;
}

// The name's units and its UTF-8 form; false when the name has no
// terminating zero or a zero before it.
bool DecodeName(const uint8_t *p, size_t size, Variable *v) {
  if (size < 2 || size % 2 != 0) return false;
  size_t count = size / 2;
  for (size_t i = 0; i < count; i++) {
    uint16_t c = fv::Read16(p + 2 * i);
    if ((c == 0) != (i == count - 1)) return false;
    if (c != 0) v->units.push_back((char16_t)c);
  }
  eventlog::AppendUcs2(v->name, p, count);
  return true;
}

// UTF-8 to UCS-2, a character past U+FFFF as a surrogate pair; false for
// bytes that are not UTF-8, which no stored name matches.
bool EncodeName(const std::string &name, std::u16string *units) {
  for (size_t i = 0; i < name.size();) {
    const size_t length = eventlog::Utf8SequenceLength(name, i);
    if (length == 0) return false;
    uint32_t code = eventlog::Utf8CodePoint(name, i, length);
    if (code >= 0x10000) {
      code -= 0x10000;
      units->push_back((char16_t)(0xD800 + (code >> 10)));
      units->push_back((char16_t)(0xDC00 + (code & 0x3FF)));
    } else {
      units->push_back((char16_t)code);
    }
    i += length;
  }
  return true;
}

std::string Key(const std::u16string &units, const Guid &vendor) {
  std::string key((const char *)vendor.bytes, sizeof(vendor.bytes));
  for (char16_t unit : units) {
    key.push_back((char)(unit & 0xFF));
    key.push_back((char)(unit >> 8));
  }
  return key;
}

std::string Printable(const std::string &name) {
  std::string out;
  eventlog::AppendPrintable(out, name, false);
  return out;
}

EfiTime ReadTime(const uint8_t *p) {
  EfiTime time;
  time.year = fv::Read16(p);
  time.month = p[2];
  time.day = p[3];
  time.hour = p[4];
  time.minute = p[5];
  time.second = p[6];
  time.nanosecond = fv::Read32(p + 8);
  time.time_zone = (int16_t)fv::Read16(p + 12);
  time.daylight = p[14];
  return time;
}

bool HoldsSignatureLists(const Variable &variable) {
  if (variable.vendor == kGlobalVariableGuid) {
    return variable.units == u"PK" || variable.units == u"KEK";
  }
  if (variable.vendor == kImageSecurityDatabaseGuid) {
    return variable.units == u"db" || variable.units == u"dbx";
  }
  return false;
}

}  // namespace

bool EfiTime::Zero() const {
  return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
         nanosecond == 0 && time_zone == 0 && daylight == 0;
}

std::string EfiTime::Text() const {
  if (Zero()) return "none";
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return text;
}

std::string AttributeText(uint32_t attributes) {
  static constexpr std::pair<uint32_t, const char *> kNames[] = {
      {kVariableNonVolatile, "NV"},
      {kVariableBootserviceAccess, "BS"},
      {kVariableRuntimeAccess, "RT"},
      {kVariableHardwareErrorRecord, "HR"},
      {kVariableAuthenticatedWriteAccess, "AW"},
      {kVariableTimeBasedAuthenticatedWriteAccess, "AT"},
      {kVariableAppendWrite, "AP"}};
  std::string text;
  for (const auto &[bit, name] : kNames) {
    if (attributes & bit) text += (text.empty() ? "" : " ") + std::string(name);
    attributes &= ~bit;
  }
  if (attributes) text += (text.empty() ? "" : " ") + Hex(attributes);
  return text.empty() ? "-" : text;
}

const char *StateText(VariableState state) {
  switch (state) {
    case VariableState::kAdded:
      return "added";
    case VariableState::kInDeletedTransition:
      return "in-deleted-transition";
    case VariableState::kDeleted:
      return "deleted";
    case VariableState::kHeaderOnly:
      return "header-only";
  }
  return "?";
}

VariableStore VariableStore::Open(Bytes file) {
  VariableStore store;
  store.file_ = std::move(file);
  const Bytes &f = store.file_;
  if (f.size() < kFvHeaderFixedSize + 8) {
    throw Refused("a variable store file of " + std::to_string(f.size()) + " bytes is too short");
  }
  if (fv::Read32(&f[40]) != kFvSignature) throw Refused("no firmware volume signature at byte 40");
  if (Guid::At(&f[16]) != kSystemNvDataFvGuid) {
    throw Refused("the volume's file system is " + Guid::At(&f[16]).Text() +
                  ", not the non-volatile data one (" + kSystemNvDataFvGuid.Text() + ")");
  }
  uint64_t length = fv::Read64(&f[32]);
  if (length != f.size()) {
    throw Refused("the volume's length " + Hex(length) + " is not the file's size " +
                  Hex(f.size()));
  }
  size_t header_length = fv::Read16(&f[48]);
  if (header_length < kFvHeaderFixedSize + 8 || header_length % 2 != 0 ||
      header_length + kStoreHeaderSize > f.size()) {
    throw Refused("the volume's header length " + Hex(header_length) + " is impossible");
  }
  if (fv::Sum16(f.data(), header_length) != 0) throw Refused("the volume's header checksum is bad");
  if (f[55] != kFvRevision) throw Refused("volume header revision " + std::to_string(f[55]));
  uint64_t blocks = 0;
  size_t entry = kFvHeaderFixedSize;
  for (;; entry += 8) {
    if (entry + 8 > header_length) throw Refused("the volume's block map has no end");
    uint32_t count = fv::Read32(&f[entry]), size = fv::Read32(&f[entry + 4]);
    if (count == 0 && size == 0) break;
    blocks += (uint64_t)count * size;
  }
  if (blocks != length) {
    throw Refused("the volume's block map covers " + Hex(blocks) + " bytes of " + Hex(length));
  }

  // The store follows the volume header.
  store.store_ = header_length;
  const uint8_t *s = &f[store.store_];
  if (Guid::At(s) != kAuthenticatedVariableGuid) {
    throw Refused("the variable store at " + Hex(store.store_) + " is not of the authenticated " +
                  "format (signature " + Guid::At(s).Text() + ")");
  }
  store.store_size_ = fv::Read32(s + 16);
  if (store.store_size_ < kStoreHeaderSize || store.store_size_ > f.size() - store.store_) {
    throw Refused("the variable store's size " + Hex(store.store_size_) + " overruns the volume");
  }
  if (s[20] != kStoreFormatted || s[21] != kStoreHealthy) {
    throw Refused("the variable store is not formatted and healthy (format " + Hex(s[20]) +
                  ", state " + Hex(s[21]) + ")");
  }
  const size_t store_end = store.store_ + store.store_size_;
  size_t at = fv::AlignUp(store.store_ + kStoreHeaderSize, kHeaderAlignment);
  while (at + kVariableHeaderSize <= store_end && fv::Read16(&f[at]) == kVariableStartId) {
    const uint8_t *h = &f[at];
    auto refuse = [&](const std::string &what) {
      throw Refused("the variable record at " + Hex(at) + " " + what);
    };
    Variable v;
    v.offset = at;
    v.state_byte = h[kStateOffset];
    switch (v.state_byte) {
      case kVarAdded:
        v.state = VariableState::kAdded;
        break;
      case kVarAdded &kVarInDeletedTransition:
        v.state = VariableState::kInDeletedTransition;
        break;
      case kVarAdded &kVarDeleted:
      case kVarAdded &kVarDeleted &kVarInDeletedTransition:
        v.state = VariableState::kDeleted;
        break;
      case kVarHeaderValidOnly:
        v.state = VariableState::kHeaderOnly;
        break;
      default:
        refuse("has state " + Hex(v.state_byte) + ", which no write leaves");
    }
    v.attributes = fv::Read32(h + kAttributesOffset);
    v.monotonic_count = fv::Read64(h + kMonotonicCountOffset);
    v.timestamp = ReadTime(h + kTimeStampOffset);
    v.public_key_index = fv::Read32(h + kPubKeyIndexOffset);
    uint32_t name_size = fv::Read32(h + kNameSizeOffset);
    uint32_t data_size = fv::Read32(h + kDataSizeOffset);
    v.vendor = Guid::At(h + kVendorGuidOffset);
    if ((uint64_t)name_size + data_size > store_end - at - kVariableHeaderSize) {
      refuse("overruns the store (name " + std::to_string(name_size) + " bytes, data " +
             std::to_string(data_size) + ")");
    }
    v.size = kVariableHeaderSize + name_size + data_size;
    if (!DecodeName(h + kVariableHeaderSize, name_size, &v)) {
      refuse("has a name that is no terminated UCS-2 string");
    }
    const uint8_t *data = h + kVariableHeaderSize + name_size;
    v.data.assign(data, data + data_size);
    // The record the firmware reads: the added one, else the last in
    // deleted transition.
    if (v.state == VariableState::kAdded || v.state == VariableState::kInDeletedTransition) {
      auto [read, first] = store.read_.try_emplace(Key(v.units, v.vendor), store.variables_.size());
      const VariableState held = first ? v.state : store.variables_[read->second].state;
      if (!first && v.state == VariableState::kAdded && held == VariableState::kAdded) {
        refuse("repeats the live variable " + v.vendor.Text() + ":" + eventlog::Quoted(v.name));
      }
      if (!first && (v.state == VariableState::kAdded || held != VariableState::kAdded)) {
        read->second = store.variables_.size();
      }
    }
    store.variables_.push_back(std::move(v));
    at = fv::AlignUp(at + store.variables_.back().size, kHeaderAlignment);
  }
  store.end_ = std::min(at, store_end);
  for (size_t i = store.end_; i < store_end; i++) {
    if (f[i] != kErased) {
      throw Refused("byte " + Hex(i) + " after the last variable record is not erased");
    }
  }
  return store;
}

const Variable *VariableStore::Find(const std::string &name, const Guid &vendor) const {
  std::u16string units;
  return EncodeName(name, &units) ? Find(units, vendor) : nullptr;
}

const Variable *VariableStore::Find(const std::u16string &units, const Guid &vendor) const {
  auto found = read_.find(Key(units, vendor));
  return found == read_.end() ? nullptr : &variables_[found->second];
}

const Variable *VariableStore::Read(const Variable &record) const {
  return Find(record.units, record.vendor);
}

size_t VariableStore::FreeSpace() const { return store_ + store_size_ - end_; }

void VariableStore::Replace(const std::string &name, const Guid &vendor, const Bytes &data) {
  const Variable *old = Find(name, vendor);
  if (!old) {
    throw Refused("the store has no live variable " + vendor.Text() + ":" + eventlog::Quoted(name));
  }
  size_t name_size = old->size - kVariableHeaderSize - old->data.size();
  size_t size = kVariableHeaderSize + name_size + data.size();
  if (size > FreeSpace()) {
    throw Refused("the new " + eventlog::Quoted(name) + " record needs " + std::to_string(size) +
                  " bytes; the store has " + std::to_string(FreeSpace()) + " free");
  }
  Bytes file = file_;
  std::copy(file.begin() + (ptrdiff_t)old->offset,
            file.begin() + (ptrdiff_t)(old->offset + kVariableHeaderSize + name_size),
            file.begin() + (ptrdiff_t)end_);
  file[end_ + kStateOffset] = kVarAdded;
  fv::Write32(&file[end_ + kDataSizeOffset], (uint32_t)data.size());
  std::copy(data.begin(), data.end(),
            file.begin() + (ptrdiff_t)(end_ + kVariableHeaderSize + name_size));
  file[old->offset + kStateOffset] &= kVarInDeletedTransition & kVarDeleted;
  *this = Open(std::move(file));
}

std::string VariableStore::Listing() const {
  std::string out = "variable store at " + Hex(store_) + ", " + std::to_string(store_size_) +
                    " bytes: " + std::to_string(variables_.size()) + " records, " +
                    std::to_string(FreeSpace()) + " bytes free\n";
  for (const Variable &v : variables_) {
    char line[96];
    std::snprintf(line, sizeof(line), "%#08zx %-21s %-14s %-19s ", v.offset, StateText(v.state),
                  AttributeText(v.attributes).c_str(), v.timestamp.Text().c_str());
    out += line + v.vendor.Text() + ":" + Printable(v.name) + " " + std::to_string(v.data.size()) +
           " bytes\n";
    if (Read(v) != &v || !HoldsSignatureLists(v)) continue;
    try {
      out += SignatureListing(ParseSignatureLists(v.data), "    ");
    } catch (const Refused &error) {
      out += std::string("    malformed: ") + error.what() + "\n";
    }
  }
  return out;
}

bool EnrollInDb(VariableStore &store, const Bytes &certificate, const Guid &owner) {
  SignatureList list = X509List(certificate, owner);
  const Variable *db = store.Find("db", kImageSecurityDatabaseGuid);
  if (!db) throw Refused("the store has no db: it holds no enrolled Secure Boot keys");
  for (const SignatureList &held : ParseSignatureLists(db->data)) {
    for (const Signature &signature : held.signatures) {
      if (held.type == kCertX509Guid && signature.data == certificate) return false;
    }
  }
  // The certificate goes in as the firmware stores an append to db: a record
  // of the old lists and the new one after the last record, the old record
  // marked deleted; only erased bytes are written and state bits cleared.
  // The firmware reads that record at boot like any other: authentication
  // guards SetVariable, not the store. The attributes (time-based
  // authenticated write included) and the timestamp stay db's: an append
  // moves the timestamp only forward to its own signing time, and a later
  // one here would make the firmware refuse genuine signed updates of db
  // dated before it.
  Bytes data = db->data;
  Bytes added = SignatureListBytes(list);
  data.insert(data.end(), added.begin(), added.end());
  store.Replace("db", kImageSecurityDatabaseGuid, data);
  return true;
}

}  // namespace ferncliff::secureboot
