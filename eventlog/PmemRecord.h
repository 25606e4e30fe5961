// The device-security record the PMem measurement driver logs for each
// module it measures (an EV_EFI_SPDM_FIRMWARE_BLOB event on PCR 2): 228
// bytes, laid out as the driver's documentation gives them. This is a
// reader's own copy of that layout, so that a wrong constant in the driver
// shows up here instead of being matched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace eventlog {

inline constexpr uint32_t kEvEfiSpdmFirmwareBlob = 0x800000E1;
inline constexpr uint32_t kPmemPcr = 2;
inline constexpr size_t kPmemRecordSize = 228;
inline constexpr size_t kPmemMeasurementOffset = 128;
inline constexpr size_t kPmemMeasurementSize = 96;

// Whether an event is taken for one of the driver's records: an
// EV_EFI_SPDM_FIRMWARE_BLOB event whose data begins with the driver's
// signature, or one on PCR 2 that is not a standard device-security event
// ("SPDM Device Sec" signature), so that a damaged record is still judged.
bool IsPmemEvent(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size);

enum class FieldKind {
  kSignature,   // text up to its NUL
  kNumber,      // little-endian, shown in decimal
  kHexNumber,   // little-endian, shown in hexadecimal
  kGuid,        // standard GUID layout, shown as text
  kIdentity,    // opaque bytes: text when printable, else hexadecimal
  kBytes,       // hexadecimal
  kUnassigned,  // bytes the record's design leaves to the implementer
};

struct PmemField {
  const char *name;  // "identity C"
  const char *key;   // "identity_c", for JSON
  uint8_t offset;
  uint8_t width;
  FieldKind kind;
};

// Every byte range of the record, in order.
std::span<const PmemField> PmemFields();

// One record as logged, read in place (the event data must outlive it).
// Bytes past the end of a short record read as zero.
struct PmemRecord {
  const uint8_t *data = nullptr;
  size_t size = 0;  // bytes of event data

  uint8_t Byte(size_t offset) const { return offset < size ? data[offset] : 0; }
  // The field's bytes, copied to out (field.width bytes).
  void Copy(const PmemField &field, uint8_t *out) const;
  uint64_t Number(const PmemField &field) const;
  uint8_t socket() const { return Byte(224); }
  uint8_t channel() const { return Byte(226); }
  uint8_t dimm() const { return Byte(227); }
  // Whether the record reaches the end of the 96-byte measurement.
  bool HasMeasurement() const { return size >= kPmemMeasurementOffset + kPmemMeasurementSize; }
  const uint8_t *measurement() const { return data + kPmemMeasurementOffset; }
};

// The field as text: "\"Tavir ORLAN Sec\"", "228", "0x80000000",
// "429BDC67-5159-4916-932A-2EDE73771EDC", "\"PMEM-0000-0001\"" (an identity
// field that reads as text), "01ab34cd56" (one that does not, and bytes).
std::string FieldText(const PmemRecord &record, const PmemField &field);
// The same, appended to out.
void AppendFieldText(std::string &out, const PmemRecord &record, const PmemField &field);
// Identity bytes as text, when they read as text (printable ASCII, then
// only zero bytes); otherwise nothing.
std::optional<std::string> IdentityText(const uint8_t *data, size_t size);
// "sha384" for the SPDM base hash algorithm codes of SHA-256 and SHA-384,
// else null.
const char *SpdmHashName(uint64_t code);

// What in the record differs from what the driver writes, one sentence
// each ("signature is \"X\"; the driver writes \"Tavir ORLAN Sec\""); empty
// for a well-formed record. Unassigned bytes are not judged.
std::vector<std::string> PmemRecordProblems(const PmemRecord &record, uint32_t pcr);

}  // namespace eventlog
