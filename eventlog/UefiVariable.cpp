#include "eventlog/UefiVariable.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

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

// One name entry ("CN=Microsoft Root") after another, ", " between them.
void AppendName(std::string &out, const X509_NAME *name) {
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; i++) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    const char *short_name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    if (i > 0) out += ", ";
    if (short_name != nullptr) {
      out += short_name;
    } else {
      char oid[80];
      OBJ_obj2txt(oid, sizeof(oid), object, 1);
      out += oid;
    }
    out.push_back('=');
    unsigned char *text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
    if (length >= 0 && text != nullptr) out.append((const char *)text, (size_t)length);
    OPENSSL_free(text);
  }
}

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kVersionTag = 0xA0;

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
  // ... } ... }. Only the two names are decoded: decoding the whole
  // certificate decodes its public key too, which costs a hundred times
  // more.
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
  std::string *texts[2] = {issuer, subject};
  for (size_t n = 0; n < 2; n++) {
    const unsigned char *p = names[n].data();
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, (long)names[n].size());
    if (name == nullptr) {
      ERR_clear_error();  // nothing else of ours reads OpenSSL's error queue
      return false;
    }
    AppendName(*texts[n], name);
    X509_NAME_free(name);
  }
  return true;
}

}  // namespace eventlog
