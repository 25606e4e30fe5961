/*
 * Recognizes, prints and judges PMem measurement records, driven by one table that gives each
 * field's place, width and kind. IsPmemEvent picks the events; PmemRecord's Copy and Number then
 * fetch a field through its table row, and AppendFieldText chooses the printed form from the row's
 * kind. PmemRecordProblems compares the fetched fields with the constants here and words its
 * findings with the same printing code, so found and expected values look alike.
 */
#include "eventlog/PmemRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"

namespace eventlog {

namespace {

// Fifteen characters and the NUL fill the array, and comparisons cover all 16 bytes: a signature
// with a further character in place of the NUL does not match.
constexpr char kSignature[16] = "Tavir ORLAN Sec";
constexpr char kStandardSignature[] = "SPDM Device Sec";  // "SPDM Device Sec" and "...Sec2"
// In stored byte order: the first three groups are little-endian, so 67 DC 9B 42 reads as
// 429BDC67.
constexpr uint8_t kVendorGuid[16] = {0x67, 0xDC, 0x9B, 0x42, 0x59, 0x51, 0x16, 0x49,
                                     0x93, 0x2A, 0x2E, 0xDE, 0x73, 0x77, 0x1E, 0xDC};
constexpr unsigned kSockets = 4, kChannels = 8, kDimms = 2;

// The rows leave no gap and no overlap: each offset is the previous offset plus its width, from 0
// up to 227 + 1 = 228. PmemRecord's socket, channel and dimm read offsets 224, 226 and 227
// directly, so a change to those rows must be made there too.
constexpr PmemField kFields[] = {
    {"signature", "signature", 0, 16, FieldKind::kSignature},
    {"version", "version", 16, 2, FieldKind::kNumber},
    {"length", "length", 18, 2, FieldKind::kNumber},
    {"hash algorithm", "hash_algorithm", 20, 4, FieldKind::kNumber},
    {"device type", "device_type", 24, 4, FieldKind::kHexNumber},
    {"device path length", "device_path_length", 28, 4, FieldKind::kNumber},
    {"device path node type", "node_type", 32, 1, FieldKind::kNumber},
    {"device path node subtype", "node_subtype", 33, 1, FieldKind::kNumber},
    {"device path node length", "node_length", 34, 2, FieldKind::kNumber},
    {"vendor GUID", "vendor_guid", 36, 16, FieldKind::kGuid},
    {"unassigned bytes 52-59", "unassigned_52", 52, 8, FieldKind::kUnassigned},
    {"identity A", "identity_a", 60, 5, FieldKind::kIdentity},
    {"unassigned bytes 65-77", "unassigned_65", 65, 13, FieldKind::kUnassigned},
    {"identity B", "identity_b", 78, 4, FieldKind::kIdentity},
    {"identity C", "identity_c", 82, 30, FieldKind::kIdentity},
    {"unassigned bytes 112-127", "unassigned_112", 112, 16, FieldKind::kUnassigned},
    {"measurement", "measurement", 128, 96, FieldKind::kBytes},
    {"socket", "socket", 224, 1, FieldKind::kNumber},
    {"unassigned byte 225", "unassigned_225", 225, 1, FieldKind::kUnassigned},
    {"channel", "channel", 226, 1, FieldKind::kNumber},
    {"DIMM", "dimm", 227, 1, FieldKind::kNumber},
};

// Positions in kFields.
enum FieldIndex {
  // Must follow the order of the rows above. The list ends at the vendor GUID because later rows
  // are not looked up by position.
  kSignatureField,
  kVersionField,
  kLengthField,
  kHashAlgorithmField,
  kDeviceTypeField,
  kDevicePathLengthField,
  kNodeTypeField,
  kNodeSubtypeField,
  kNodeLengthField,
  kVendorGuidField,
};
// Spot checks that names and rows still line up: a row added or removed ahead of the vendor GUID
// shifts a checked offset and stops the build.
static_assert(kFields[kVersionField].offset == 16 && kFields[kDeviceTypeField].offset == 24 &&
              kFields[kNodeSubtypeField].offset == 33 && kFields[kVendorGuidField].offset == 36);

void AppendQuoted(std::string &out, const uint8_t *data, size_t size) {
  out.push_back('"');
  for (size_t i = 0; i < size; i++) {
    // Quotes and backslashes are escaped too, so the closing quote stays unambiguous; a newline
    // byte comes out as \x0a.
    if (data[i] >= 0x20 && data[i] < 0x7F && data[i] != '"' && data[i] != '\\') {
      out.push_back((char)data[i]);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", data[i]);
      out += escape;
    }
  }
  out.push_back('"');
}

}  // namespace

bool IsPmemEvent(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size) {
  if (type != kEvEfiSpdmFirmwareBlob) return false;
  // The signature counts on any PCR, which lets PmemRecordProblems report a record logged to the
  // wrong one.
  if (size >= sizeof(kSignature) && std::memcmp(data, kSignature, sizeof(kSignature)) == 0) {
    return true;
  }
  // Without the NUL this is a 15-byte prefix, which matches both standard signatures. Data too
  // short to hold it is not standard, so even an empty event on PCR 2 is taken.
  const size_t standard = sizeof(kStandardSignature) - 1;
  return pcr == kPmemPcr &&
         !(size >= standard && std::memcmp(data, kStandardSignature, standard) == 0);
}

std::span<const PmemField> PmemFields() { return kFields; }

void PmemRecord::Copy(const PmemField &field, uint8_t *out) const {
  if (field.offset + field.width <= size) {
    std::memcpy(out, data + field.offset, field.width);
    return;
  }
  // The field runs past the record's end. With 130 bytes logged, the measurement at 128 gets its
  // first 2 bytes and then 94 zeros.
  for (unsigned i = 0; i < field.width; i++) out[i] = Byte(field.offset + i);
}

uint64_t PmemRecord::Number(const PmemField &field) const {
  uint64_t value = 0;
  // Stops at 8 bytes, since a shift by 64 would be undefined; a wider field gives its low 8 bytes.
  // The bytes E4 00 give 0xE4 = 228.
  for (unsigned i = 0; i < field.width && i < 8; i++) {
    value |= (uint64_t)Byte(field.offset + i) << (8 * i);
  }
  return value;
}

std::optional<std::string> IdentityText(const uint8_t *data, size_t size) {
  size_t end = size;
  while (end > 0 && data[end - 1] == 0) end--;
  if (end == 0) return std::nullopt;
  // Only trailing zeros were dropped, so a zero between characters makes the whole field
  // unreadable as text.
  for (size_t i = 0; i < end; i++) {
    if (data[i] < 0x20 || data[i] > 0x7E) return std::nullopt;
  }
  return std::string(data, data + end);
}

const char *SpdmHashName(uint64_t code) {
  switch (code) {
    case 1:
      return "sha256";
    case 2:
      return "sha384";
  }
  return nullptr;
}

void AppendFieldText(std::string &out, const PmemRecord &record, const PmemField &field) {
  uint8_t data[kPmemMeasurementSize];  // the widest field
  record.Copy(field, data);
  switch (field.kind) {
    case FieldKind::kSignature:
      // The width bounds the search for the NUL, so a damaged signature without one is shown with
      // all 16 bytes.
      AppendQuoted(out, data, strnlen((const char *)data, field.width));
      return;
    case FieldKind::kNumber: {
      char text[24];
      // to_chars writes no NUL, hence the append up to its end pointer. The largest 64-bit number
      // has 20 digits and fits.
      const auto end = std::to_chars(text, text + sizeof(text), record.Number(field)).ptr;
      out.append(text, end);
      return;
    }
    case FieldKind::kHexNumber: {
      char text[24];
      const auto end = std::to_chars(text, text + sizeof(text), record.Number(field), 16).ptr;
      out += "0x";
      out.append(text, end);
      return;
    }
    case FieldKind::kGuid:
      AppendGuid(out, data);
      return;
    case FieldKind::kIdentity: {
      // Text is shown without its zero padding, but the hexadecimal form keeps the full width. An
      // all-zero field counts as not text and prints as zeros.
      size_t end = field.width;
      while (end > 0 && data[end - 1] == 0) end--;
      bool text = end > 0;
      for (size_t i = 0; i < end && text; i++) text = data[i] >= 0x20 && data[i] <= 0x7E;
      if (text) {
        AppendQuoted(out, data, end);
      } else {
        AppendHex(out, data, field.width);
      }
      return;
    }
    case FieldKind::kBytes:
    case FieldKind::kUnassigned:
      AppendHex(out, data, field.width);
      return;
  }
}

std::string FieldText(const PmemRecord &record, const PmemField &field) {
  std::string text;
  AppendFieldText(text, record, field);
  return text;
}

std::vector<std::string> PmemRecordProblems(const PmemRecord &record, uint32_t pcr) {
  std::vector<std::string> problems;
  // Checks go on after a wrong size. Fields missing from a short record read as zero, so those
  // expected to be zero, such as the version, raise no problem of their own.
  if (record.size != kPmemRecordSize) {
    problems.push_back("the record has " + std::to_string(record.size) +
                       " bytes; the driver's record has 228");
  }
  if (pcr != kPmemPcr) {
    problems.push_back("the event is for PCR " + std::to_string(pcr) +
                       "; the driver measures into PCR 2");
  }
  uint8_t bytes[kPmemMeasurementSize];
  record.Copy(kFields[kSignatureField], bytes);
  if (std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0) {
    problems.push_back("signature is " + FieldText(record, kFields[kSignatureField]) +
                       "; the driver writes \"Tavir ORLAN Sec\"");
  }
  struct Expected {
    FieldIndex field;
    uint64_t value;
  };
  static constexpr Expected kExpected[] = {
      {kVersionField, 0},           {kLengthField, kPmemRecordSize},
      {kHashAlgorithmField, 2},     {kDeviceTypeField, 0x80000000},
      {kDevicePathLengthField, 20}, {kNodeTypeField, 1},
      {kNodeSubtypeField, 4},
  };
  for (const Expected &expected : kExpected) {
    const PmemField &field = kFields[expected.field];
    if (record.Number(field) != expected.value) {
      // Writes the expected number, little-endian, into an otherwise zero record so that FieldText
      // prints it by the field's own kind: 0x80000000 is stored as 00 00 00 80 at offset 24 and
      // shown as "0x80000000", not in decimal.
      uint8_t want_bytes[kPmemRecordSize] = {};
      for (unsigned i = 0; i < field.width; i++) {
        want_bytes[field.offset + i] = (uint8_t)(expected.value >> (8 * i));
      }
      const PmemRecord want{want_bytes, sizeof(want_bytes)};
      problems.push_back(std::string(field.name) + " is " + FieldText(record, field) +
                         "; the driver writes " + FieldText(want, field));
    }
  }
  const PmemField &guid = kFields[kVendorGuidField];
  record.Copy(guid, bytes);
  if (std::memcmp(bytes, kVendorGuid, sizeof(kVendorGuid)) != 0) {
    problems.push_back("vendor GUID is " + FieldText(record, guid) +
                       "; the driver writes 429BDC67-5159-4916-932A-2EDE73771EDC");
  }
  // Slots count from 0 and the limits are exclusive: socket 3 passes, socket 4 is reported. One
  // sentence covers all three numbers, whichever is out of range.
  if (record.socket() >= kSockets || record.channel() >= kChannels || record.dimm() >= kDimms) {
    problems.push_back("socket " + std::to_string(record.socket()) + ", channel " +
                       std::to_string(record.channel()) + ", DIMM " +
                       std::to_string(record.dimm()) +
                       " is no slot the driver visits (sockets 0-3, channels 0-7, DIMMs 0-1)");
  }
  return problems;
}

}  // namespace eventlog
