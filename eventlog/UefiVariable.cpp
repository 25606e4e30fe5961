#include "eventlog/UefiVariable.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "eventlog/Text.h"

namespace eventlog {

namespace {

constexpr const char *kGlobalVariable = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr const char *kImageSecurityDatabase = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char *kShimLock = "605DAB50-E046-4300-ABB6-3DD810DD8B23";

bool IsHexDigit(uint16_t unit) {
  return (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'F') ||
         (unit >= 'a' && unit <= 'f');
}

// Whether the name is `prefix` followed by four hexadecimal digits.
bool NumberedName(std::span<const uint8_t> name, std::string_view prefix) {
  if (name.size() != 2 * (prefix.size() + 4) || !NameIs(name.first(2 * prefix.size()), prefix)) {
    return false;
  }
  for (size_t i = prefix.size(); i < prefix.size() + 4; i++) {
    if (!IsHexDigit(Le16(name.data() + 2 * i))) return false;
  }
  return true;
}

constexpr uint8_t kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kVersionTag = 0xA0,
                  kObjectIdentifier = 0x06;

// A DER element: its tag, all of its bytes, its content.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> whole, content;
};

// The element at the front of the bytes (definite lengths of up to 4
// bytes, as DER has them); false when it does not fit.
bool ReadTlv(std::span<const uint8_t> bytes, Tlv *tlv) {
  if (bytes.size() < 2) return false;
  size_t length = bytes[1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; i++) length = length << 8 | bytes[2 + i];
    header += count;
  }
  if (length > bytes.size() - header) return false;
  tlv->tag = bytes[0];
  tlv->whole = bytes.first(header + length);
  tlv->content = bytes.subspan(header, length);
  return true;
}

// The short names certificates' name attributes go by (as OpenSSL's
// one-line form prints them), by their identifiers' DER content; any other
// attribute is shown by its identifier in dotted form.
struct KnownAttribute {
  std::string_view oid;
  const char *name;
};
constexpr KnownAttribute kKnownAttributes[] = {
    {"\x55\x04\x03", "CN"},
    {"\x55\x04\x04", "SN"},
    {"\x55\x04\x05", "serialNumber"},
    {"\x55\x04\x06", "C"},
    {"\x55\x04\x07", "L"},
    {"\x55\x04\x08", "ST"},
    {"\x55\x04\x09", "street"},
    {"\x55\x04\x0A", "O"},
    {"\x55\x04\x0B", "OU"},
    {"\x55\x04\x0C", "title"},
    {"\x55\x04\x0D", "description"},
    {"\x55\x04\x0F", "businessCategory"},
    {"\x55\x04\x11", "postalCode"},
    {"\x55\x04\x29", "name"},
    {"\x55\x04\x2A", "GN"},
    {"\x55\x04\x2B", "initials"},
    {"\x55\x04\x2C", "generationQualifier"},
    {"\x55\x04\x2D", "x500UniqueIdentifier"},
    {"\x55\x04\x2E", "dnQualifier"},
    {"\x55\x04\x41", "pseudonym"},
    {"\x55\x04\x61", "organizationIdentifier"},
    {"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", "emailAddress"},
    {"\x09\x92\x26\x89\x93\xF2\x2C\x64\x01\x01", "UID"},
    {"\x09\x92\x26\x89\x93\xF2\x2C\x64\x01\x19", "DC"},
    {"\x2B\x06\x01\x04\x01\x82\x37\x3C\x02\x01\x01", "jurisdictionL"},
    {"\x2B\x06\x01\x04\x01\x82\x37\x3C\x02\x01\x02", "jurisdictionST"},
    {"\x2B\x06\x01\x04\x01\x82\x37\x3C\x02\x01\x03", "jurisdictionC"},
};

// An attribute's name: its short name, or its identifier in dotted form
// ("1.3.6.1.4.1.311.60.2.1.3"); false for an identifier that does not
// decode.
bool AppendAttribute(std::string &out, const Tlv &oid) {
  const std::string_view content((const char *)oid.content.data(), oid.content.size());
  for (const KnownAttribute &known : kKnownAttributes) {
    if (known.oid == content) {
      out += known.name;
      return true;
    }
  }
  // Arcs of seven bits a byte, the high bit on all but an arc's last; the
  // first arc holds the first two (40 * x + y, x at most 2).
  uint64_t arc = 0;
  bool first = true;
  for (size_t i = 0; i < oid.content.size(); i++) {
    const uint8_t byte = oid.content[i];
    if (arc == 0 && byte == 0x80) return false;  // not the shortest form
    if (arc >> 56) return false;                 // an arc too large to show
    arc = arc << 7 | (byte & 0x7F);
    if (byte & 0x80) continue;
    if (first) {
      const uint64_t x = arc < 80 ? arc / 40 : 2;
      out += std::to_string(x) + "." + std::to_string(arc - 40 * x);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  return !first && (oid.content.back() & 0x80) == 0;
}

// An attribute's value as UTF-8, by its string type: UTF8String checked,
// the one-byte types read as Latin-1 (as OpenSSL reads them), BMPString as
// UCS-2 and UniversalString as UCS-4, big-endian; false for another type
// or bytes that are not of their type.
bool AppendValue(std::string &out, const Tlv &value) {
  constexpr uint8_t kUtf8 = 0x0C, kNumeric = 0x12, kPrintable = 0x13, kT61 = 0x14, kIa5 = 0x16,
                    kVisible = 0x1A, kUniversal = 0x1C, kBmp = 0x1E;
  const std::span<const uint8_t> bytes = value.content;
  switch (value.tag) {
    case kUtf8: {
      const std::string_view text((const char *)bytes.data(), bytes.size());
      for (size_t i = 0; i < text.size();) {
        const size_t length = (uint8_t)text[i] < 0x80 ? 1 : Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
      }
      out += text;
      return true;
    }
    case kNumeric:
    case kPrintable:
    case kT61:
    case kIa5:
    case kVisible:
      for (uint8_t byte : bytes) AppendUtf8(out, byte);
      return true;
    case kBmp:
    case kUniversal: {
      const size_t width = value.tag == kBmp ? 2 : 4;
      if (bytes.size() % width != 0) return false;
      for (size_t i = 0; i < bytes.size(); i += width) {
        uint32_t code = 0;
        for (size_t b = 0; b < width; b++) code = code << 8 | bytes[i + b];
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
        AppendUtf8(out, code);
      }
      return true;
    }
    default:
      return false;
  }
}

// Name ::= SEQUENCE OF RelativeDistinguishedName (SET OF SEQUENCE {
// type OBJECT IDENTIFIER, value ANY }): each entry ("CN=Microsoft Root")
// after another, ", " between them, as OpenSSL's one-line form has them;
// false for a name that does not decode.
bool AppendName(std::string &out, std::span<const uint8_t> name) {
  Tlv sequence;
  if (!ReadTlv(name, &sequence) || sequence.tag != kSequence) return false;
  bool first = true;
  for (std::span<const uint8_t> rdns = sequence.content; !rdns.empty();) {
    Tlv rdn;
    if (!ReadTlv(rdns, &rdn) || rdn.tag != kSet) return false;
    rdns = rdns.subspan(rdn.whole.size());
    for (std::span<const uint8_t> entries = rdn.content; !entries.empty();) {
      Tlv entry, oid, value;
      if (!ReadTlv(entries, &entry) || entry.tag != kSequence) return false;
      entries = entries.subspan(entry.whole.size());
      if (!ReadTlv(entry.content, &oid) || oid.tag != kObjectIdentifier ||
          !ReadTlv(entry.content.subspan(oid.whole.size()), &value) ||
          oid.whole.size() + value.whole.size() != entry.content.size()) {
        return false;
      }
      if (!first) out += ", ";
      first = false;
      if (!AppendAttribute(out, oid)) return false;
      out.push_back('=');
      if (!AppendValue(out, value)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<VariableData> ReadVariableData(const uint8_t *data, size_t size) {
  ByteReader r(data, size);
  VariableData variable;
  std::span<const uint8_t> vendor = r.Bytes(kGuidSize);
  const uint64_t name_units = r.U64(), data_size = r.U64();
  if (r.failed() || name_units > r.left() / 2) return std::nullopt;
  variable.vendor = vendor.data();
  variable.name = r.Bytes(2 * name_units);
  if (data_size > r.left()) return std::nullopt;
  variable.data = r.Bytes(data_size);
  variable.end = r.offset();
  return variable;
}

bool NameIs(std::span<const uint8_t> ucs2, std::string_view ascii) {
  if (ucs2.size() != 2 * ascii.size()) return false;
  for (size_t i = 0; i < ascii.size(); i++) {
    if (Le16(ucs2.data() + 2 * i) != (uint8_t)ascii[i]) return false;
  }
  return true;
}

KnownVariable IdentifyVariable(const VariableData &variable) {
  const std::span<const uint8_t> name = variable.name;
  if (GuidIs(variable.vendor, kGlobalVariable)) {
    struct Named {
      const char *name;
      KnownVariable kind;
    };
    static constexpr Named kGlobal[] = {
        {"SecureBoot", KnownVariable::kSecureBoot},
        {"SetupMode", KnownVariable::kSetupMode},
        {"AuditMode", KnownVariable::kAuditMode},
        {"DeployedMode", KnownVariable::kDeployedMode},
        {"PK", KnownVariable::kPK},
        {"KEK", KnownVariable::kKEK},
        {"BootOrder", KnownVariable::kBootOrder},
        {"DriverOrder", KnownVariable::kBootOrder},
        {"BootNext", KnownVariable::kBootNumber},
        {"BootCurrent", KnownVariable::kBootNumber},
    };
    for (const Named &known : kGlobal) {
      if (NameIs(name, known.name)) return known.kind;
    }
    for (const char *prefix : {"Boot", "Driver", "SysPrep", "PlatformRecovery"}) {
      if (NumberedName(name, prefix)) return KnownVariable::kBootOption;
    }
    return KnownVariable::kOther;
  }
  if (GuidIs(variable.vendor, kImageSecurityDatabase)) {
    if (NameIs(name, "db")) return KnownVariable::kDb;
    if (NameIs(name, "dbx")) return KnownVariable::kDbx;
    if (NameIs(name, "dbt")) return KnownVariable::kDbt;
    if (NameIs(name, "dbr")) return KnownVariable::kDbr;
    return KnownVariable::kOther;
  }
  if (GuidIs(variable.vendor, kShimLock)) {
    if (NameIs(name, "MokList") || NameIs(name, "MokListX") || NameIs(name, "MokListRT") ||
        NameIs(name, "MokListXRT")) {
      return KnownVariable::kMokList;
    }
    if (NameIs(name, "MokListTrusted")) return KnownVariable::kMokListTrusted;
    if (NameIs(name, "SbatLevel")) return KnownVariable::kSbatLevel;
  }
  return KnownVariable::kOther;
}

bool SignatureLists::Next(SignatureList *list) {
  if (problem_ != nullptr || at_ >= data_.size()) return false;
  ByteReader r(data_.subspan(at_));
  std::span<const uint8_t> type = r.Bytes(kGuidSize);
  const uint32_t list_size = r.U32(), header_size = r.U32(), signature_size = r.U32();
  if (r.failed()) {
    problem_ = "the list ends inside its header";
  } else if (list_size > data_.size() - at_) {
    problem_ = "the list's size runs past the data";
  } else if (list_size < kSignatureListHeaderSize ||
             header_size > list_size - kSignatureListHeaderSize) {
    problem_ = "the list's size does not hold its header";
  } else if (signature_size < kGuidSize) {
    problem_ = "the list's signature size is under 16 bytes";
  } else if ((list_size - kSignatureListHeaderSize - header_size) % signature_size != 0) {
    problem_ = "the list's size is not a whole number of signatures";
  }
  if (problem_ != nullptr) return false;
  list->type = type.data();
  list->signature_size = signature_size;
  list->header = r.Bytes(header_size);
  list->signatures = r.Bytes(list_size - kSignatureListHeaderSize - header_size);
  at_ += list_size;
  return true;
}

size_t CountSignatures(std::span<const uint8_t> data, bool *well_formed) {
  SignatureLists lists(data);
  SignatureList list;
  size_t count = 0;
  while (lists.Next(&list)) count += list.count();
  *well_formed = lists.problem() == nullptr;
  return count;
}

std::optional<LoadOption> ReadLoadOption(std::span<const uint8_t> data) {
  ByteReader r(data);
  LoadOption option;
  option.attributes = r.U32();
  const uint16_t path_size = r.U16();
  if (r.failed()) return std::nullopt;
  const std::span<const uint8_t> rest = r.Rest();
  size_t units = 0;
  while (2 * units + 1 < rest.size() && Le16(rest.data() + 2 * units) != 0) units++;
  if (2 * units + 1 >= rest.size()) return std::nullopt;  // no NUL
  option.description = r.Bytes(2 * units);
  r.U16();
  option.file_path = r.Bytes(path_size);
  if (r.failed()) return std::nullopt;
  option.optional_data = r.Rest();
  return option;
}

bool LooksLikeDer(std::span<const uint8_t> data) {
  // No certificate is shorter: a few bytes of data that happen to start
  // with 0x30 are not taken for one.
  constexpr size_t kShortest = 64;
  Tlv tlv;
  return ReadTlv(data, &tlv) && tlv.tag == kSequence && tlv.content.size() >= kShortest;
}

bool CertificateNames(std::span<const uint8_t> der, std::string *subject, std::string *issuer) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
  // OPTIONAL, serialNumber, signature, issuer Name, validity, subject Name,
  // ... } ... }. Only the two names are decoded, by a bounded walk of
  // their entries: decoding the whole certificate with a library decodes
  // its public key too, which costs a hundred times more, and OpenSSL's
  // decoder of a name makes it canonical too; linking that in carries its
  // providers' tables, whose relocation was a fifth of a short run.
  Tlv certificate, tbs, field;
  if (!ReadTlv(der, &certificate) || certificate.tag != kSequence ||
      !ReadTlv(certificate.content, &tbs) || tbs.tag != kSequence) {
    return false;
  }
  std::span<const uint8_t> fields = tbs.content;
  std::span<const uint8_t> names[2];  // issuer, subject
  const uint8_t expected[] = {kInteger, kSequence, kSequence, kSequence, kSequence};
  bool first = true;
  for (size_t i = 0; i < sizeof(expected); first = false) {
    if (!ReadTlv(fields, &field)) return false;
    fields = fields.subspan(field.whole.size());
    if (first && field.tag == kVersionTag) continue;
    if (field.tag != expected[i]) return false;
    if (i == 2) names[0] = field.whole;
    if (i == 4) names[1] = field.whole;
    i++;
  }
  std::string texts[2];  // nothing of a name that does not decode is kept
  for (size_t n = 0; n < 2; n++) {
    if (!AppendName(texts[n], names[n])) return false;
  }
  *issuer += texts[0];
  *subject += texts[1];
  return true;
}

}  // namespace eventlog
