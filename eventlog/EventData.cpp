#include "eventlog/EventData.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "eventlog/Algorithms.h"
#include "eventlog/DevicePath.h"
#include "eventlog/EventLog.h"
#include "eventlog/PmemRecord.h"
#include "eventlog/EventTypes.h"
#include "eventlog/Text.h"
#include "eventlog/UefiVariable.h"

namespace eventlog {

namespace {

constexpr size_t kSignatureSize = 16;  // of the signed EV_NO_ACTION and device-security records
constexpr size_t kGptHeaderSize = 92;  // UEFI_PARTITION_TABLE_HEADER as logged
constexpr size_t kPartitionNameUnits = 36;
// Containers of SIPA events nest a few deep (a trust boundary holds a
// loaded module's); a crafted log's deeper ones are shown as bytes, and
// past the most events an event's data has the rest is too, so that the
// output stays within a bound of the input.
constexpr unsigned kMostSipaNesting = 6;
constexpr size_t kMostSipaEvents = 1 << 16;
// Variables packed after the first in one event (TCG 1.2 firmware measured
// BootOrder with every Boot#### after it).
constexpr size_t kMostPackedVariables = 1 << 12;

// The array parameter makes the compiler insist on 16 characters plus the literal's own NUL, so a
// shorter signature must spell out its padding, as "StartupLocality\0" does. The padding is
// compared too.
bool SignatureIs(const uint8_t *data, size_t size, const char (&signature)[kSignatureSize + 1]) {
  return size >= kSignatureSize && std::memcmp(data, signature, kSignatureSize) == 0;
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {(const char *)bytes.data(), bytes.size()};
}

// Text without the NUL bytes that end it.
std::string_view WithoutNuls(std::span<const uint8_t> bytes) {
  // Only NULs at the end go; one between characters stays, and bytes that are all NUL give an
  // empty view into the same memory.
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) end--;
  return {(const char *)bytes.data(), end};
}

constexpr const char *kCertX509 = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072";

// Whether a signature list's entries are plain hashes (EFI_CERT_SHA1_GUID
// to EFI_CERT_SHA512_GUID).
bool IsHashType(const uint8_t *type) {
  for (const char *hash :
       {"826CA512-CF10-4AC9-B187-BE01496631BD", "0B6E5233-A65C-44C9-9407-D9AB83BFC8BD",
        "C1C41626-504C-4092-ACA9-41F936934328", "FF3E5307-9FD0-48C9-85F1-8AD56C701E01",
        "093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A"}) {
    if (GuidIs(type, hash)) return true;
  }
  return false;
}

const char *SpdmDeviceTypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "none";
    case 1:
      return "PCI";
    case 2:
      return "USB";
  }
  return "unknown";
}

}  // namespace

// One event's data read into a sink; the decoder lends its working text.
class EventDataReader {
 public:
  // Holds references to both, so it must not outlive the call that made it; its depth and problem
  // flags start fresh for each event.
  EventDataReader(EventDataDecoder &decoder, DataSink &sink) : d_(decoder), sink_(sink) {}

  void Event(uint32_t type, const uint8_t *data, size_t size);

 private:
  // --- pieces ---
  // Objects opened through these, so that an object says one problem: the
  // first, where reading stopped or went astray.
  void Begin(std::string_view key) {
    sink_.Begin(key);
    if (depth_ + 1 < kMaxDepth) depth_++;
    problem_said_[depth_] = false;
  }
  void End() {
    sink_.End();
    if (depth_ > 0) depth_--;
  }
  void Problem(std::string_view what) {
    if (problem_said_[depth_]) return;
    problem_said_[depth_] = true;
    sink_.Text("problem", what);
  }
  void Guid(std::string_view key, const uint8_t *guid) { sink_.Guid(key, guid, GuidName(guid)); }
  void Ucs2(std::string_view key, std::span<const uint8_t> ucs2) {
    d_.text_.clear();
    AppendUcs2(d_.text_, ucs2.data(), ucs2.size() / 2);
    sink_.String(key, d_.text_);
  }
  void DevicePath(std::span<const uint8_t> path) {
    d_.text_.clear();
    const bool well_formed = AppendDevicePathText(d_.text_, path.data(), path.size());
    sink_.Text("device_path", d_.text_);
    if (!well_formed) Problem("the device path is malformed");
  }
  // Bytes left after a structure, when there are any.
  void After(std::string_view key, std::span<const uint8_t> rest) {
    if (!rest.empty()) sink_.Bytes(key, rest.data(), rest.size());
  }
  // Text if the bytes read as text (ASCII, UTF-8 or UCS-2: "ucs2_" + the
  // key), else bytes under `bytes_key`; `utf16`: UCS-2 as IsUtf16Text
  // reads it (a boot loader's command line), else printable ASCII only.
  void TextOrBytes(std::string_view key, std::string_view bytes_key, std::span<const uint8_t> bytes,
                   bool utf16 = false);
  // A record that begins with a signature of printable text ("GCE
  // NonHostInfo"): the signature, then the rest as bytes.
  void Signed(const uint8_t *data, size_t size);

  // --- records ---
  void Variable(uint32_t type, const uint8_t *data, size_t size);
  void VariableFields(uint32_t type, const VariableData &variable);
  void VariableValue(uint32_t type, const VariableData &variable);
  void SignatureDatabase(std::span<const uint8_t> data);
  enum class EntryKind { kCertificate, kHash, kOther };
  void SignatureEntry(const SignatureList &list, size_t i, EntryKind kind);
  void Certificate(std::span<const uint8_t> der);
  void LoadOptionFields(std::span<const uint8_t> data);
  void ImageLoad(const uint8_t *data, size_t size);
  void Gpt(const uint8_t *data, size_t size);
  void Blob(const uint8_t *data, size_t size, bool described);
  void HandoffTables(const uint8_t *data, size_t size, bool described);
  void Separator(const uint8_t *data, size_t size);
  void TaggedEvent(const uint8_t *data, size_t size);
  void SipaEvents(std::span<const uint8_t> data, unsigned nesting);
  // `cut`: the event's size runs past its container; `value` is what
  // there is of it.
  void SipaEvent(uint32_t type, std::span<const uint8_t> value, unsigned nesting, bool cut);
  void SipaValueFields(SipaValue kind, std::span<const uint8_t> value);
  void SipaStructure(SipaValue kind, std::span<const uint8_t> value);
  void AlgorithmField(uint16_t id);
  void NoAction(const uint8_t *data, size_t size);
  void Sp800155(const uint8_t *data, size_t size, unsigned version);
  void Locator(std::string_view key, uint32_t type, std::span<const uint8_t> locator);
  void NvIndex(const uint8_t *data, size_t size, bool dynamic);
  void SpecId(const uint8_t *data, size_t size);
  void DeviceSecurity(const uint8_t *data, size_t size);
  void MeasurementBlock(ByteReader &r);
  void DeviceContext(uint32_t device_type, std::span<const uint8_t> context);

  static constexpr size_t kMaxDepth = 16;
  EventDataDecoder &d_;
  DataSink &sink_;
  size_t depth_ = 0;
  bool problem_said_[kMaxDepth] = {};
  size_t sipa_events_ = 0;  // of this event's data
};

void EventDataReader::TextOrBytes(std::string_view key, std::string_view bytes_key,
                                  std::span<const uint8_t> bytes, bool utf16) {
  size_t length = 0;
  if (IsText(bytes.data(), bytes.size(), &length)) {
    sink_.String(key, AsText(bytes.first(length)));
  } else if (utf16 ? IsUtf16Text(bytes.data(), bytes.size(), &length)
                   : IsUcs2Text(bytes.data(), bytes.size(), &length)) {
    char prefixed[48] = "ucs2_";
    const size_t key_size = std::min(key.size(), sizeof(prefixed) - 6);
    std::memcpy(prefixed + 5, key.data(), key_size);
    Ucs2({prefixed, 5 + key_size}, bytes.first(2 * length));
  } else {
    sink_.Bytes(bytes_key, bytes.data(), bytes.size());
  }
}

void EventDataReader::Signed(const uint8_t *data, size_t size) {
  size_t length = 0;
  if (IsText(data, size, &length)) return sink_.String("string", {(const char *)data, length});
  while (length < size && length < 32 && data[length] >= 0x20 && data[length] < 0x7F) length++;
  // A signature is some characters, then a NUL or the end of its field.
  const bool signed_record =
      length >= 4 && (length == size || data[length] == 0 || length == kSignatureSize);
  // Too few printable characters, or a run that stops at some other byte, is no signature; "ABC"
  // followed by a NUL and binary data is shown whole.
  if (!signed_record) {
    TextOrBytes("string", "data", {data, size});
    return;
  }
  sink_.String("signature", {(const char *)data, length});
  // The rest of a NUL-padded 16-byte signature field is not data.
  size_t rest = length;
  while (rest < size && rest < kSignatureSize && data[rest] == 0) rest++;
  // Padding is skipped only when it reaches byte 16 exactly. "GCE NonHostInfo" has 15 characters
  // and one NUL, so its data starts at 16. With "ABCD", one NUL and binary data, the NUL is not
  // field padding and stays with the data from byte 4.
  if (rest != kSignatureSize) rest = length;
  After("data", {data + rest, size - rest});
}

void EventDataReader::Event(uint32_t type, const uint8_t *data, size_t size) {
  switch (type) {
    case kEvEfiVariableDriverConfig:
    case kEvEfiVariableBoot:
    case kEvEfiVariableBoot2:
    case kEvEfiVariableAuthority:
    case kEvEfiSpdmDevicePolicy:
    case kEvEfiSpdmDeviceAuthority:
      return Variable(type, data, size);
    case kEvEfiBootServicesApplication:
    case kEvEfiBootServicesDriver:
    case kEvEfiRuntimeServicesDriver:
      return ImageLoad(data, size);
    case kEvEfiGptEvent:
    case kEvEfiGptEvent2:
      return Gpt(data, size);
    case kEvEfiAction:
    case kEvAction:
    case kEvOmitBootDeviceEvents:
      // Exactly the bytes the digest is of.
      return sink_.String("string", {(const char *)data, size});
    case kEvEfiPlatformFirmwareBlob:
      return Blob(data, size, false);
    case kEvEfiPlatformFirmwareBlob2:
      return Blob(data, size, true);
    case kEvPostCode:
    case kEvSCrtmContents:
    case kEvPostCode2: {
      // A description ("ACPI DATA"), or the blob the code was measured from.
      size_t length = 0;
      if (IsText(data, size, &length)) return sink_.String("string", {(const char *)data, length});
      if (size == 16) return Blob(data, size, false);
      if (size > 17 && (size_t)data[0] + 17 == size) return Blob(data, size, true);
      return sink_.Bytes("data", data, size);
    }
    case kEvEfiHandoffTables:
    case kEvTableOfDevices:
      return HandoffTables(data, size, false);
    case kEvEfiHandoffTables2:
      return HandoffTables(data, size, true);
    case kEvSeparator:
      return Separator(data, size);
    case kEvSCrtmVersion: {
      // A UCS-2 version string, or a GUID.
      if (size == 2 && data[0] == 0 && data[1] == 0) return sink_.String("ucs2_string", "");
      size_t length = 0;
      if (size == kGuidSize && !IsText(data, size, &length) && !IsUcs2Text(data, size, &length)) {
        return Guid("guid", data);
      }
      return TextOrBytes("string", "data", {data, size});
    }
    case kEvIpl:
      // A boot loader's command line is UTF-16 (systemd-boot's).
      return TextOrBytes("string", "data", {data, size}, true);
    case kEvCpuMicrocode:
    case kEvPlatformConfigFlags:
    case kEvCompactHash:
    case kEvEfiHcrtmEvent:
    case kEvIplPartitionData:
      return TextOrBytes("string", "data", {data, size});
    case kEvEventTag:
      return TaggedEvent(data, size);
    case kEvNonhostCode:
    case kEvNonhostConfig:
    case kEvNonhostInfo:
      return Signed(data, size);
    case kEvNoAction:
      return NoAction(data, size);
    case kEvEfiSpdmFirmwareBlob:
    case kEvEfiSpdmFirmwareConfig:
      return DeviceSecurity(data, size);
  }
  sink_.Bytes("data", data, size);
}

// --- variables ---

void EventDataReader::Variable(uint32_t type, const uint8_t *data, size_t size) {
  const std::optional<VariableData> variable = ReadVariableData(data, size);
  if (!variable) {
    Problem("the data is not a UEFI_VARIABLE_DATA: its lengths run past the event");
    return sink_.Bytes("data", data, size);
  }
  VariableFields(type, *variable);
  std::span<const uint8_t> rest(data + variable->end, size - variable->end);
  // More variables after it, each whole, with a name.
  std::optional<VariableData> next = ReadVariableData(rest.data(), rest.size());
  if (!next || next->name.empty()) return After("bytes_after_variable", rest);
  sink_.BeginList("following_variables", "following variable");
  for (size_t count = 0; next && !next->name.empty() && count < kMostPackedVariables; count++) {
    Begin("");
    VariableFields(type, *next);
    End();
    rest = rest.subspan(next->end);
    next = ReadVariableData(rest.data(), rest.size());
  }
  sink_.EndList();
  After("bytes_after_variables", rest);
}

void EventDataReader::VariableFields(uint32_t type, const VariableData &variable) {
  Ucs2("variable", variable.name);
  Guid("vendor", variable.vendor);
  sink_.Number("size", variable.data.size());
  VariableValue(type, variable);
}

void EventDataReader::VariableValue(uint32_t type, const VariableData &variable) {
  const std::span<const uint8_t> value = variable.data;
  if (value.empty()) return;
  const KnownVariable known = IdentifyVariable(variable);
  if (type == kEvEfiVariableAuthority || type == kEvEfiSpdmDeviceAuthority) {
    // The database entry that let an image (or device) in: an
    // EFI_SIGNATURE_DATA, or shim's bare certificate.
    if (LooksLikeDer(value)) return Certificate(value);
    // A bare certificate was ruled out first. Here a 16-byte owner GUID precedes it, and the size
    // test makes sure that something follows the GUID. Data that fits neither shape goes on to the
    // switch on the variable's identity.
    if (value.size() > kGuidSize && LooksLikeDer(value.subspan(kGuidSize))) {
      Guid("owner", value.data());
      return Certificate(value.subspan(kGuidSize));
    }
  }
  switch (known) {
    case KnownVariable::kSecureBoot:
    case KnownVariable::kSetupMode:
    case KnownVariable::kAuditMode:
    case KnownVariable::kDeployedMode: {
      // Here and in the cases below, a value of the wrong size leaves the switch and is shown as
      // text or bytes.
      if (value.size() != 1) break;
      static constexpr const char *kMeanings[][2] = {
          {"disabled", "enabled"},
          {"user mode", "setup mode"},
          {"off", "audit mode"},
          {"off", "deployed mode"},
      };
      // The rows stand in the order of the four enumerators, which therefore have to stay
      // consecutive from kSecureBoot on. kAuditMode is 2 further, so a value of 1 reads "audit
      // mode"; above 1 the table is not indexed.
      const size_t which = (size_t)known - (size_t)KnownVariable::kSecureBoot;
      return sink_.Named("value", value[0], value[0] <= 1 ? kMeanings[which][value[0]] : "unknown",
                         false);
    }
    case KnownVariable::kPK:
    case KnownVariable::kKEK:
    case KnownVariable::kDb:
    case KnownVariable::kDbx:
    case KnownVariable::kDbt:
    case KnownVariable::kDbr:
    case KnownVariable::kMokList:
      return SignatureDatabase(value);
    case KnownVariable::kBootOption:
      return LoadOptionFields(value);
    case KnownVariable::kBootOrder: {
      if (value.size() % 2 != 0) break;
      d_.text_.clear();
      char number[8];
      for (size_t i = 0; i < value.size(); i += 2) {
        if (i > 0) d_.text_ += ", ";
        // Each UINT16 is little-endian and takes four digits, so 01 00 00 00 becomes "0001, 0000".
        // Four digits and the NUL fit in the 8 characters, so printed is 4.
        const int printed = std::snprintf(number, sizeof(number), "%04X", Le16(value.data() + i));
        d_.text_.append(number, (size_t)printed);
      }
      return sink_.Text("order", d_.text_);
    }
    case KnownVariable::kBootNumber:
      if (value.size() != 2) break;
      return sink_.Hex("value", Le16(value.data()));
    case KnownVariable::kMokListTrusted:
      if (value.size() != 1) break;
      return sink_.Named("value", value[0], value[0] == 1 ? "trusted" : "not trusted", false);
    case KnownVariable::kSbatLevel:
    case KnownVariable::kOther:
      break;
  }
  // Both outcomes use the same key, except that UCS-2 text gets "ucs2_value".
  TextOrBytes("value", "value", value);
}

void EventDataReader::SignatureDatabase(std::span<const uint8_t> data) {
  SignatureLists lists(data);
  SignatureList list;
  sink_.BeginList("signature_lists", "signature list");
  // Lists read before a damaged one are still shown. Next returns false both at the end and at
  // damage, and problem() tells the two apart.
  while (lists.Next(&list)) {
    Begin("");
    Guid("type", list.type);
    sink_.Number("entries", list.count());
    if (!list.header.empty()) sink_.Bytes("header", list.header.data(), list.header.size());
    const EntryKind kind = GuidIs(list.type, kCertX509) ? EntryKind::kCertificate
                           : IsHashType(list.type)      ? EntryKind::kHash
                                                        : EntryKind::kOther;
    sink_.BeginList("signatures", "signature");
    for (size_t i = 0; i < list.count(); i++) SignatureEntry(list, i, kind);
    sink_.EndList();
    End();
  }
  sink_.EndList();
  // Said after the last list is closed, so it belongs to the object around the lists. Problem does
  // not touch text_, which makes it possible to pass text_ itself.
  if (lists.problem() != nullptr) {
    d_.text_.assign("signature list at byte ");
    d_.text_ += std::to_string(lists.offset());
    d_.text_ += " of the data: ";
    d_.text_ += lists.problem();
    Problem(d_.text_);
  }
}

void EventDataReader::SignatureEntry(const SignatureList &list, size_t i, EntryKind kind) {
  Begin("");
  Guid("owner", list.Owner(i));
  const std::span<const uint8_t> data = list.Data(i);
  if (kind == EntryKind::kCertificate) {
    Certificate(data);
  } else {
    sink_.Bytes(kind == EntryKind::kHash ? "hash" : "data", data.data(), data.size());
  }
  End();
}

void EventDataReader::Certificate(std::span<const uint8_t> der) {
  // Subject and issuer have to exist at the same time, hence a second borrowed string.
  d_.names_.clear();
  d_.text_.clear();
  if (!CertificateNames(der, &d_.names_, &d_.text_)) {
    Problem("the certificate does not read as X.509");
    return sink_.Bytes("certificate", der.data(), der.size());
  }
  sink_.String("subject", d_.names_);
  sink_.String("issuer", d_.text_);
}

void EventDataReader::LoadOptionFields(std::span<const uint8_t> data) {
  const std::optional<LoadOption> option = ReadLoadOption(data);
  if (!option) {
    Problem("the data is not an EFI_LOAD_OPTION: its description or device path runs past it");
    return sink_.Bytes("value", data.data(), data.size());
  }
  Begin("load_option");
  // LOAD_OPTION_ACTIVE, _FORCE_RECONNECT, _HIDDEN, and the category.
  d_.text_.clear();
  // Builds a list of the bits that are set: 0x9 reads "active, hidden" and 0x101 "active,
  // application". "inactive" appears only if no named bit is set, so 0x2 reads just "force
  // reconnect".
  const uint32_t attributes = option->attributes;
  if (attributes & 0x1) d_.text_ += "active";
  if (attributes & 0x2) d_.text_ += d_.text_.empty() ? "force reconnect" : ", force reconnect";
  if (attributes & 0x8) d_.text_ += d_.text_.empty() ? "hidden" : ", hidden";
  if ((attributes & 0x1F00) == 0x100)
    d_.text_ += d_.text_.empty() ? "application" : ", application";
  if (d_.text_.empty()) d_.text_ = "inactive";
  // Must come before Ucs2 and DevicePath, which refill text_.
  sink_.Named("attributes", attributes, d_.text_, true);
  Ucs2("description", option->description);
  DevicePath(option->file_path);
  if (!option->optional_data.empty())
    TextOrBytes("optional_data", "optional_data", option->optional_data);
  End();
}

// --- images, disks, blobs, tables ---

void EventDataReader::ImageLoad(const uint8_t *data, size_t size) {
  const std::optional<ImageLoadEvent> image = ReadImageLoadEvent(data, size, d_.uintn_);
  if (!image) {
    Problem("the data ends inside its UEFI_IMAGE_LOAD_EVENT header");
    return sink_.Bytes("data", data, size);
  }
  sink_.Hex("location", image->location);
  sink_.Number("length", image->length);
  sink_.Hex("link_time_address", image->link_time_address);
  if (!image->path_fits) {
    Problem("the device path's length runs past the event");
    return After("device_path_bytes", image->after);
  }
  DevicePath(image->device_path);
  After("bytes_after_device_path", image->after);
}

void EventDataReader::Gpt(const uint8_t *data, size_t size) {
  // The reads down to the U32 before the failed() test cover the 92 header bytes in their stored
  // order, those not shown included. Unused reads are there to move the reader on.
  ByteReader r(data, size);
  std::span<const uint8_t> signature = r.Bytes(8);
  const uint32_t revision = r.U32(), header_size = r.U32();
  r.U32();  // the header's CRC32
  r.U32();
  const uint64_t my_lba = r.U64(), alternate_lba = r.U64(), first_usable = r.U64(),
                 last_usable = r.U64();
  std::span<const uint8_t> disk = r.Bytes(kGuidSize);
  const uint64_t entries_lba = r.U64();
  const uint32_t entries = r.U32(), entry_size = r.U32();
  r.U32();
  if (r.failed()) {
    Problem("the data ends inside its partition table header");
    return sink_.Bytes("data", data, size);
  }
  // A wrong signature is reported, yet the fields are still decoded. The comparison needs the
  // failed() test before it, since only then are 8 bytes certain.
  if (std::memcmp(signature.data(), "EFI PART", 8) != 0) {
    sink_.String("signature", AsText(signature));
    Problem("the header's signature is not \"EFI PART\"");
  }
  Guid("disk_guid", disk.data());
  sink_.Hex("revision", revision);
  if (header_size != kGptHeaderSize) sink_.Number("header_size", header_size);
  sink_.Number("header_lba", my_lba);
  sink_.Number("backup_lba", alternate_lba);
  sink_.Number("first_usable_lba", first_usable);
  sink_.Number("last_usable_lba", last_usable);
  sink_.Number("entries_lba", entries_lba);
  sink_.Number("entries", entries);
  sink_.Number("entry_size", entry_size);
  const uint64_t partitions = r.U64();
  // The header has been shown by now, so only the count and entries are given up.
  if (r.failed()) return Problem("the data ends before its partition count");
  sink_.Number("partitions", partitions);
  // Each entry takes entry_size bytes (at least the 128 of the fields below).
  if (entry_size < 56 + 2 * kPartitionNameUnits || partitions > r.left() / entry_size) {
    // Two GUIDs, three 64-bit numbers and 36 name units make 56 + 72 = 128. The count comes from
    // the log and is compared by division, because a product with entry_size could wrap.
    Problem("the partition entries do not fit the event");
    return After("entry_bytes", r.Rest());
  }
  sink_.BeginList("partition_entries", "partition");
  for (uint64_t i = 0; i < partitions; i++) {
    // Gives the entry a reader of its own, so bytes past the 128 known ones are skipped and the
    // next entry starts entry_size further on.
    ByteReader entry(r.Bytes(entry_size));
    std::span<const uint8_t> type = entry.Bytes(kGuidSize), unique = entry.Bytes(kGuidSize);
    const uint64_t first = entry.U64(), last = entry.U64(), attributes = entry.U64();
    std::span<const uint8_t> name = entry.Bytes(2 * kPartitionNameUnits);
    Begin("");
    Guid("type", type.data());
    Guid("unique_guid", unique.data());
    sink_.Number("first_lba", first);
    sink_.Number("last_lba", last);
    sink_.Hex("attributes", attributes);
    Ucs2("name", name);
    End();
  }
  sink_.EndList();
  After("bytes_after_entries", r.Rest());
}

void EventDataReader::Blob(const uint8_t *data, size_t size, bool described) {
  // UEFI_PLATFORM_FIRMWARE_BLOB2 starts with a sized description.
  ByteReader r(data, size);
  std::span<const uint8_t> description;
  // The inner call reads the length byte first and the outer one takes that many bytes; other
  // sized strings in these records are read the same way. A length past the end shows up in
  // failed().
  if (described) description = r.Bytes(r.U8());
  const uint64_t base = r.U64(), length = r.U64();
  if (r.failed()) {
    Problem(described ? "the data is not a UEFI_PLATFORM_FIRMWARE_BLOB2"
                      : "the data is not a UEFI_PLATFORM_FIRMWARE_BLOB");
    return sink_.Bytes("data", data, size);
  }
  if (described) sink_.String("description", WithoutNuls(description));
  sink_.Hex("base", base);
  sink_.Number("length", length);
  After("bytes_after_blob", r.Rest());
}

void EventDataReader::HandoffTables(const uint8_t *data, size_t size, bool described) {
  // UEFI_HANDOFF_TABLE_POINTERS(2): [sized description,] NumberOfTables,
  // then EFI_CONFIGURATION_TABLE entries (GUID, UINTN pointer).
  unsigned uintn = d_.uintn_;
  ByteReader r(data, size);
  std::span<const uint8_t> description;
  if (described) description = r.Bytes(r.U8());
  const uint64_t count = r.U64();
  if (r.failed()) {
    Problem("the data ends inside its table count");
    return sink_.Bytes("data", data, size);
  }
  // The header's pointer size can be wrong for this record. 12 - uintn swaps 4 and 8, and the swap
  // is made only if it fits exactly where the declared size does not: 2 tables in 40 bytes are not
  // 2 * 24 but 2 * 20, so pointers take 4 bytes. Only the local copy changes, so later events are
  // unaffected.
  if (count <= r.left() && count * (kGuidSize + uintn) != r.left() &&
      count * (kGuidSize + 12 - uintn) == r.left()) {
    uintn = 12 - uintn;
  }
  if (described) sink_.String("description", WithoutNuls(description));
  sink_.Number("tables", count);
  // Checked after the pointer size is settled, and by division because count is a 64-bit number
  // straight from the log.
  if (count > r.left() / (kGuidSize + uintn)) {
    Problem("the tables run past the event");
    return After("table_bytes", r.Rest());
  }
  sink_.BeginList("configuration_tables", "table");
  for (uint64_t i = 0; i < count; i++) {
    std::span<const uint8_t> guid = r.Bytes(kGuidSize);
    const uint64_t address = r.Uintn(uintn);
    Begin("");
    Guid("guid", guid.data());
    sink_.Hex("address", address);
    End();
  }
  sink_.EndList();
  After("bytes_after_tables", r.Rest());
}

void EventDataReader::Separator(const uint8_t *data, size_t size) {
  // Only 4 bytes can be a separator value; other lengths are shown as text or bytes.
  if (size != 4) return TextOrBytes("string", "data", {data, size});
  const uint32_t value = Le32(data);
  if (value == 0 || value == 1 || value == 0xFFFFFFFF) {
    return sink_.Named("value", value, value == 0 ? "normal" : "error", true);
  }
  // An operating system marks its own parts of the log with text ("WBCL").
  size_t length = 0;
  if (IsText(data, size, &length)) {
    d_.text_.assign("text \"");
    AppendPrintable(d_.text_, {(const char *)data, length}, true);
    d_.text_.push_back('"');
    // The number stays beside the text: "WBCL" is stored as 57 42 43 4C and gives 0x4c434257 (text
    // "WBCL").
    return sink_.Named("value", value, d_.text_, true);
  }
  sink_.Named("value", value, "not a separator value", true);
}

void EventDataReader::TaggedEvent(const uint8_t *data, size_t size) {
  // Windows logs its boot configuration as SIPA events, whose type and
  // size stand where a tagged event's ID and size do.
  if (size >= 8 && FindSipaEventType(Le32(data)) != nullptr) return SipaEvents({data, size}, 0);
  // TCG_PCClientTaggedEvent: taggedEventID, taggedEventDataSize, the data.
  ByteReader r(data, size);
  const uint32_t id = r.U32(), tagged_size = r.U32();
  if (r.failed()) return sink_.Bytes("data", data, size);
  sink_.Hex("tag_id", id);
  sink_.Number("tag_size", tagged_size);
  if (tagged_size > r.left()) {
    Problem("the tagged data runs past the event");
    return After("tag_data", r.Rest());
  }
  TextOrBytes("tag_string", "tag_data", r.Bytes(tagged_size), true);
  After("bytes_after_tag", r.Rest());
}

// --- Windows' SIPA events ---

void EventDataReader::SipaEvents(std::span<const uint8_t> data, unsigned nesting) {
  // SIPA events one after another: type, size (UINT32 each), the value.
  std::span<const uint8_t> rest = data;
  sink_.BeginList("sipa_events", "SIPA event");
  while (rest.size() >= 8 && sipa_events_ < kMostSipaEvents) {
    sipa_events_++;
    ByteReader r(rest);
    const uint32_t type = r.U32(), size = r.U32();
    if (size > r.left()) {
      // What there is of it, said to be cut.
      SipaEvent(type, r.Rest(), nesting, true);
      rest = {};
      break;
    }
    SipaEvent(type, r.Bytes(size), nesting, false);
    rest = r.Rest();
  }
  sink_.EndList();
  if (rest.empty()) return;
  if (rest.size() < 8) {
    Problem("the data ends inside a SIPA event's type and size");
  } else {
    d_.text_.assign("more than ");
    d_.text_ += std::to_string(kMostSipaEvents);
    d_.text_ += " SIPA events: the rest is not decoded";
    Problem(d_.text_);
  }
  After("bytes_after_sipa_events", rest);
}

void EventDataReader::SipaEvent(uint32_t type, std::span<const uint8_t> value, unsigned nesting,
                                bool cut) {
  const SipaEventType *known = FindSipaEventType(type);
  Begin("");
  sink_.Named("type", type, known ? known->name : "unknown", true);
  if (cut) {
    Problem("the event's size runs past the data it is in");
    sink_.Bytes("value", value.data(), value.size());
    return End();
  }
  const SipaValue kind = known                                      ? known->value
                         : (type & kSipaCategory) == kSipaContainer ? SipaValue::kContainer
                                                                    : SipaValue::kText;
  if (kind != SipaValue::kContainer) {
    SipaValueFields(kind, value);
  } else if (nesting < kMostSipaNesting) {
    SipaEvents(value, nesting + 1);
  } else {
    Problem("the containers nest deeper than the decoder follows");
    sink_.Bytes("value", value.data(), value.size());
  }
  End();
}

void EventDataReader::SipaValueFields(SipaValue kind, std::span<const uint8_t> value) {
  const size_t size = value.size();
  const bool number = size == 1 || size == 2 || size == 4 || size == 8;
  uint64_t v = 0;
  for (size_t i = number ? size : 0; i > 0; i--) v = v << 8 | value[i - 1];
  switch (kind) {
    case SipaValue::kBoolean:
      if (size != 1) break;
      return sink_.Named("value", v, v ? "true" : "false", false);
    case SipaValue::kNumber:
      if (!number) break;
      return sink_.Number("value", v);
    case SipaValue::kHex:
      if (!number) break;
      return sink_.Hex("value", v);
    case SipaValue::kHashAlgorithm: {
      if (size != 4) break;
      const char *name = CalgName((uint32_t)v);
      return sink_.Named("value", v, name ? name : "unknown", true);
    }
    case SipaValue::kString: {
      if (size % 2 != 0) break;
      d_.text_.clear();
      const size_t units = AppendUcs2(d_.text_, value.data(), size / 2);
      sink_.String("value", d_.text_);
      const std::span<const uint8_t> after = value.subspan(2 * units);
      if (std::any_of(after.begin(), after.end(), [](uint8_t b) { return b != 0; })) {
        After("bytes_after_string", after);
      }
      return;
    }
    case SipaValue::kText: {
      size_t units = 0;
      if (!IsUtf16Text(value.data(), size, &units)) return sink_.Bytes("value", value.data(), size);
      return Ucs2("value", value.first(2 * units));
    }
    case SipaValue::kBytes:
    case SipaValue::kContainer:
      return sink_.Bytes("value", value.data(), size);
    case SipaValue::kRevocationList:
    case SipaValue::kSiPolicy:
    case SipaValue::kSbcpInfo:
    case SipaValue::kVsmIdkInfo:
      return SipaStructure(kind, value);
  }
  Problem("the value's size is not that of its type");
  sink_.Bytes("value", value.data(), size);
}

namespace {

// A FILETIME (100 ns since 1601) as "2018-02-11 21:34:15 UTC"; false past
// the year 9999.
bool AppendFiletime(std::string &out, uint64_t filetime) {
  constexpr uint64_t kTicksPerSecond = 10000000, kDaysTo1970 = 134774;
  const uint64_t seconds = filetime / kTicksPerSecond;
  const uint64_t days = seconds / 86400;
  if (days < kDaysTo1970 || days > kDaysTo1970 + 2932896) return false;
  // Days since 1970 to a civil date, in eras of 400 years from 0000-03-01.
  const uint64_t z = days - kDaysTo1970 + 719468;
  const uint64_t era = z / 146097, day_of_era = z - era * 146097;
  const uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint64_t mp = (5 * day_of_year + 2) / 153;
  const uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = year_of_era + era * 400 + (month <= 2);
  const uint64_t second_of_day = seconds % 86400;
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u UTC", (unsigned)year,
                (unsigned)month, (unsigned)day, (unsigned)(second_of_day / 3600),
                (unsigned)(second_of_day / 60 % 60), (unsigned)(second_of_day % 60));
  out += text;
  return true;
}

}  // namespace

void EventDataReader::AlgorithmField(uint16_t id) {
  const HashAlgorithm *algorithm = FindAlgorithm(id);
  sink_.Named("hash_algorithm", id, algorithm ? algorithm->name : "unknown", true);
}

void EventDataReader::SipaStructure(SipaValue kind, std::span<const uint8_t> value) {
  ByteReader r(value);
  switch (kind) {
    case SipaValue::kRevocationList: {
      const uint64_t created = r.U64();
      const uint32_t digest_size = r.U32();
      const uint16_t alg = r.U16();
      std::span<const uint8_t> digest = r.Bytes(digest_size);
      if (r.failed()) break;
      d_.text_.clear();
      if (AppendFiletime(d_.text_, created)) {
        sink_.Text("creation_time", d_.text_);
      } else {
        sink_.Hex("creation_time", created);
      }
      AlgorithmField(alg);
      sink_.Bytes("digest", digest.data(), digest.size());
      return After("bytes_after_digest", r.Rest());
    }
    case SipaValue::kSiPolicy: {
      const uint64_t version = r.U64();
      const uint16_t name_size = r.U16(), alg = r.U16();
      const uint32_t digest_size = r.U32();
      std::span<const uint8_t> name = r.Bytes(name_size), digest = r.Bytes(digest_size);
      if (r.failed()) break;
      sink_.Hex("policy_version", version);
      Ucs2("policy_name", name);
      AlgorithmField(alg);
      sink_.Bytes("digest", digest.data(), digest.size());
      return After("bytes_after_digest", r.Rest());
    }
    case SipaValue::kSbcpInfo: {
      // The digest at VarDataOffset, from the start of the structure.
      const uint32_t version = r.U32(), offset = r.U32();
      const uint16_t alg = r.U16(), digest_size = r.U16();
      const uint32_t options = r.U32(), signers = r.U32();
      if (r.failed() || offset < r.offset() || offset > value.size() ||
          digest_size > value.size() - offset) {
        break;
      }
      sink_.Number("payload_version", version);
      AlgorithmField(alg);
      sink_.Hex("options", options);
      sink_.Number("signers", signers);
      sink_.Bytes("digest", value.data() + offset, digest_size);
      return After("bytes_after_digest", value.subspan(offset + digest_size));
    }
    case SipaValue::kVsmIdkInfo: {
      const uint32_t alg = r.U32();
      if (r.failed()) break;
      sink_.Named("key_algorithm", alg, alg == 1 ? "RSA" : "unknown", false);
      if (alg != 1) return After("key_data", r.Rest());
      const uint32_t bits = r.U32(), exponent_size = r.U32(), modulus_size = r.U32();
      std::span<const uint8_t> exponent = r.Bytes(exponent_size), modulus = r.Bytes(modulus_size);
      if (r.failed()) {
        Problem("the key's fields run past the value");
        return After("key_data", value.subspan(4));
      }
      sink_.Number("key_bits", bits);
      sink_.Bytes("public_exponent", exponent.data(), exponent.size());
      sink_.Bytes("modulus", modulus.data(), modulus.size());
      return After("bytes_after_key", r.Rest());
    }
    default:
      break;
  }
  Problem("the value's fields run past it");
  sink_.Bytes("value", value.data(), value.size());
}

// --- EV_NO_ACTION records ---

void EventDataReader::NoAction(const uint8_t *data, size_t size) {
  if (SignatureIs(data, size, "StartupLocality\0")) {
    sink_.String("signature", "StartupLocality");
    if (size != kSignatureSize + 1) return After("data", {data + 16, size - 16});
    return sink_.Number("locality", data[kSignatureSize]);
  }
  if (SignatureIs(data, size, "SP800-155 Event\0")) return Sp800155(data, size, 1);
  if (SignatureIs(data, size, "SP800-155 Event2")) return Sp800155(data, size, 2);
  if (SignatureIs(data, size, "SP800-155 Event3")) return Sp800155(data, size, 3);
  if (SignatureIs(data, size, "NvIndexInstance\0")) return NvIndex(data, size, false);
  if (SignatureIs(data, size, "NvIndexDynamic\0\0")) return NvIndex(data, size, true);
  if (SignatureIs(data, size, "Spec ID Event03\0") ||
      SignatureIs(data, size, "Spec ID Event00\0")) {
    return SpecId(data, size);
  }
  // Windows' trust point: the AIK's name and digest, a quote, its signature.
  if (size >= 8 && FindSipaEventType(Le32(data)) != nullptr) return SipaEvents({data, size}, 0);
  Signed(data, size);
}

void EventDataReader::Sp800155(const uint8_t *data, size_t size, unsigned version) {
  // TCG_Sp800_155_PlatformId_Event(2, 3): the platform's and the
  // firmware's maker and version as sized strings; Event3 then locates the
  // reference manifest and the platform certificate.
  ByteReader r(data, size);
  std::span<const uint8_t> signature = r.Bytes(kSignatureSize);
  const uint32_t platform_maker = r.U32();
  std::span<const uint8_t> manifest = r.Bytes(kGuidSize);
  std::span<const uint8_t> platform_manufacturer = r.Bytes(r.U8());
  std::span<const uint8_t> platform_model = r.Bytes(r.U8());
  std::span<const uint8_t> platform_version = r.Bytes(r.U8());
  std::span<const uint8_t> firmware_manufacturer = r.Bytes(r.U8());
  const uint32_t firmware_maker = r.U32();
  std::span<const uint8_t> firmware_version = r.Bytes(r.U8());
  // NoAction has matched these 16 bytes, so the signature can be shown even when a later read
  // failed.
  sink_.String("signature", WithoutNuls(signature));
  if (r.failed()) {
    Problem("the record ends inside its platform and firmware fields");
    return After("data", {data + kSignatureSize, size - kSignatureSize});
  }
  sink_.Number("platform_manufacturer_id", platform_maker);
  Guid("reference_manifest_guid", manifest.data());
  sink_.String("platform_manufacturer", WithoutNuls(platform_manufacturer));
  sink_.String("platform_model", WithoutNuls(platform_model));
  sink_.String("platform_version", WithoutNuls(platform_version));
  sink_.String("firmware_manufacturer", WithoutNuls(firmware_manufacturer));
  sink_.Number("firmware_manufacturer_id", firmware_maker);
  sink_.String("firmware_version", WithoutNuls(firmware_version));
  if (version == 3) {
    // The record stores the two locators in this order, each as type, length and bytes. A length
    // past the end shows up in failed(), so it needs no test of its own.
    for (const char *key : {"rim_locator", "platform_certificate_locator"}) {
      const uint32_t type = r.U32();
      const uint32_t length = r.U32();
      std::span<const uint8_t> locator = r.Bytes(length);
      if (r.failed()) {
        Problem("the record ends inside its locators");
        return;
      }
      Locator(key, type, locator);
    }
  }
  After("bytes_after_record", r.Rest());
}

void EventDataReader::Locator(std::string_view key, uint32_t type,
                              std::span<const uint8_t> locator) {
  static constexpr const char *kTypes[] = {"raw data", "URI", "device path", "UEFI variable"};
  Begin(key);
  sink_.Named("type", type, type < 4 ? kTypes[type] : "unknown", false);
  if (!locator.empty()) {
    // A type 3 locator too short for its 16-byte GUID falls to the last branch and is shown as
    // bytes.
    if (type == 1) {
      sink_.String("uri", WithoutNuls(locator));
    } else if (type == 2) {
      DevicePath(locator);
    } else if (type == 3 && locator.size() >= kGuidSize) {
      Guid("vendor", locator.data());
      Ucs2("variable", locator.subspan(kGuidSize));
    } else {
      sink_.Bytes("data", locator.data(), locator.size());
    }
  }
  End();
}

void EventDataReader::NvIndex(const uint8_t *data, size_t size, bool dynamic) {
  // Signature, Version (UINT16), 6 reserved bytes; the dynamic record then
  // has a UID, a sized description and sized data.
  ByteReader r(data, size);
  std::span<const uint8_t> signature = r.Bytes(kSignatureSize);
  const uint16_t version = r.U16();
  r.Bytes(6);
  sink_.String("signature", WithoutNuls(signature));
  if (r.failed()) return After("data", {data + kSignatureSize, size - kSignatureSize});
  sink_.Number("version", version);
  if (dynamic) {
    // Tried on a copy, so r stays at byte 24 and the bytes can still be shown whole if the layout
    // does not fit.
    ByteReader fields = r;
    const uint64_t uid = fields.U64();
    std::span<const uint8_t> description = fields.Bytes(fields.U16());
    std::span<const uint8_t> nv_data = fields.Bytes(fields.U16());
    // Requires an exact fit: bytes left over mean that the lengths were not what this layout
    // expects.
    if (!fields.failed() && fields.left() == 0) {
      sink_.Hex("uid", uid);
      TextOrBytes("description", "description", description);
      sink_.Bytes("nv_data", nv_data.data(), nv_data.size());
      return;
    }
  }
  After("data", r.Rest());
}

void EventDataReader::SpecId(const uint8_t *data, size_t size) {
  // TCG_EfiSpecIdEventStruct: after the signature, platformClass, the
  // version, uintnSize; Event03 lists the algorithms; the vendor data.
  const bool agile = data[14] == '3';
  ByteReader r(data, size);
  sink_.String("signature", WithoutNuls(r.Bytes(kSignatureSize)));
  const uint32_t platform_class = r.U32();
  // The minor number is stored before the major one, so bytes 00 02 00 read as "2.0 errata 0".
  const uint8_t minor = r.U8(), major = r.U8(), errata = r.U8(), uintn = r.U8();
  if (r.failed()) return After("data", {data + kSignatureSize, size - kSignatureSize});
  sink_.Number("platform_class", platform_class);
  d_.text_ =
      std::to_string(major) + "." + std::to_string(minor) + " errata " + std::to_string(errata);
  sink_.Text("spec_version", d_.text_);
  sink_.Number("uintn_size", uintn);
  // Only the record ending in '3' has an algorithm list; in the other one the vendor size byte
  // follows uintnSize directly.
  if (agile) {
    const uint32_t count = r.U32();
    // An entry is two UINT16, hence the 4.
    if (r.failed() || count > r.left() / 4) {
      Problem("the algorithm list runs past the event");
      return After("bytes_after_header", r.Rest());
    }
    sink_.BeginList("algorithms", "algorithm");
    for (uint32_t i = 0; i < count; i++) {
      const uint16_t id = r.U16(), digest_size = r.U16();
      Begin("");
      const HashAlgorithm *algorithm = FindAlgorithm(id);
      sink_.Named("id", id, algorithm ? algorithm->name : "unknown", true);
      sink_.Number("digest_size", digest_size);
      End();
    }
    sink_.EndList();
  }
  std::span<const uint8_t> vendor = r.Bytes(r.U8());
  if (r.failed()) {
    Problem("the vendor information runs past the event");
    return;
  }
  if (!vendor.empty()) sink_.Bytes("vendor_info", vendor.data(), vendor.size());
  After("bytes_after_header", r.Rest());
}

// --- device-security events ---

void EventDataReader::DeviceSecurity(const uint8_t *data, size_t size) {
  // TCG_DEVICE_SECURITY_EVENT_DATA ("SPDM Device Sec", version 1) and its
  // version 2 ("SPDM Device Sec2"), then a PCI or USB device context.
  const bool v1 = SignatureIs(data, size, "SPDM Device Sec\0");
  const bool v2 = SignatureIs(data, size, "SPDM Device Sec2");
  if (!v1 && !v2) return Signed(data, size);
  ByteReader r(data, size);
  sink_.String("signature", WithoutNuls(r.Bytes(kSignatureSize)));
  const uint16_t version = r.U16();
  if (v1) {
    const uint16_t length = r.U16();
    const uint32_t hash = r.U32(), device_type = r.U32();
    if (r.failed()) {
      Problem("the record ends inside its header");
      return After("data", r.Rest());
    }
    sink_.Number("version", version);
    sink_.Number("length", length);
    const char *hash_name = SpdmHashName(hash);
    sink_.Named("spdm_hash_algorithm", hash, hash_name ? hash_name : "unknown", true);
    sink_.Named("device_type", device_type, SpdmDeviceTypeName(device_type), false);
    MeasurementBlock(r);
    // The block has reported its own problem. Without its end the start of the device context is
    // unknown.
    if (r.failed()) return;
    return DeviceContext(device_type, r.Rest());
  }
  const uint8_t auth_state = r.U8();
  r.U8();
  const uint32_t length = r.U32(), device_type = r.U32(), sub_type = r.U32(), sub_length = r.U32();
  const uint64_t uid = r.U64(), path_size = r.U64();
  // path_size is 64 bits wide and is compared before it becomes the length of a read.
  if (r.failed() || path_size > r.left()) {
    Problem("the record ends inside its header");
    return After("data", r.Rest());
  }
  static constexpr const char *kAuthStates[] = {"success", "no authentication", "no binding",
                                                "failed: no signature", "failed: invalid"};
  sink_.Number("version", version);
  sink_.Named("auth_state", auth_state,
              auth_state < 5       ? kAuthStates[auth_state]
              : auth_state == 0xFF ? "no SPDM"
                                   : "unknown",
              false);
  sink_.Number("length", length);
  sink_.Named("device_type", device_type, SpdmDeviceTypeName(device_type), false);
  sink_.Hex("sub_header_uid", uid);
  DevicePath(r.Bytes(path_size));
  if (sub_length > r.left()) {
    Problem("the sub-header runs past the event");
    return After("data", r.Rest());
  }
  // A reader of its own keeps a wrong block size inside the sub-header, so the device context
  // after it is still found.
  ByteReader sub(r.Bytes(sub_length));
  Begin("sub_header");
  if (sub_type == 0 || sub_type == 1) {
    const uint16_t spdm_version = sub.U16();
    // This byte is the number of blocks for type 0 and the certificate slot for type 1.
    const uint8_t count_or_slot = sub.U8();
    sub.U8();
    const uint32_t hash = sub.U32();
    const char *hash_name = SpdmHashName(hash);
    sink_.Named("type", sub_type,
                sub_type == 0 ? "SPDM measurement blocks" : "SPDM certificate chain", false);
    sink_.Hex("spdm_version", spdm_version);
    sink_.Number(sub_type == 0 ? "blocks" : "slot", count_or_slot);
    sink_.Named("hash_algorithm", hash, hash_name ? hash_name : "unknown", true);
    if (sub_type == 0 && !sub.failed()) {
      sink_.BeginList("measurement_blocks", "measurement block");
      // Stops at the first block that does not fit. That block reports its problem in its own
      // object and the sub-header reports one too, since flags are kept per object.
      for (unsigned i = 0; i < count_or_slot && !sub.failed(); i++) {
        Begin("");
        MeasurementBlock(sub);
        End();
      }
      sink_.EndList();
    } else if (!sub.failed()) {
      After("certificate_chain", sub.Rest());
    }
    if (sub.failed()) Problem("the sub-header ends inside its fields");
  } else {
    sink_.Number("type", sub_type);
    After("data", sub.Rest());
  }
  End();
  // Starts right after sub_length bytes, however far the sub-header could be read.
  DeviceContext(device_type, r.Rest());
}

void EventDataReader::MeasurementBlock(ByteReader &r) {
  // SPDM measurement block: index, the measurement's format (bit 0: DMTF's),
  // its size, then in DMTF's format the value type, value size and value.
  const uint8_t index = r.U8(), format = r.U8();
  const uint16_t measurement_size = r.U16();
  std::span<const uint8_t> measurement = r.Bytes(measurement_size);
  if (r.failed()) return Problem("the measurement block runs past the record");
  sink_.Number("index", index);
  sink_.Hex("measurement_format", format);
  // Reads inside the measurement only, so trying DMTF's layout does not move the caller's reader.
  ByteReader m(measurement);
  const uint8_t value_type = m.U8();
  std::span<const uint8_t> value = m.Bytes(m.U16());
  // Type, size and value must fill the measurement exactly: 35 bytes are 1 + 2 + 32 for a 32-byte
  // value. Otherwise, or with other format bits set, the measurement is shown whole.
  if (format == 1 && !m.failed() && m.left() == 0) {
    sink_.Hex("value_type", value_type);
    sink_.Bytes("value", value.data(), value.size());
  } else {
    sink_.Bytes("measurement", measurement.data(), measurement.size());
  }
}

void EventDataReader::DeviceContext(uint32_t device_type, std::span<const uint8_t> context) {
  if (context.empty()) return;
  ByteReader r(context);
  const uint16_t version = r.U16(), length = r.U16();
  Begin("device_context");
  // Version, length and the fields listed here add up to 16 bytes. A shorter PCI context or
  // another device type is shown as bytes, version and length included.
  if (device_type == 1 && context.size() >= 16) {
    // PCI: VendorId, DeviceId, RevisionID, ClassCode[3], SubsystemVendorID, SubsystemID.
    const uint16_t vendor = r.U16(), device = r.U16();
    const uint8_t revision = r.U8();
    std::span<const uint8_t> class_code = r.Bytes(3);
    const uint16_t subsystem_vendor = r.U16(), subsystem = r.U16();
    sink_.Number("version", version);
    sink_.Number("length", length);
    sink_.Hex("vendor_id", vendor);
    sink_.Hex("device_id", device);
    sink_.Hex("revision_id", revision);
    // The class code is little-endian: bytes 00 00 02 give 0x20000.
    sink_.Hex("class_code", (uint32_t)class_code[2] << 16 | class_code[1] << 8 | class_code[0]);
    sink_.Hex("subsystem_vendor_id", subsystem_vendor);
    sink_.Hex("subsystem_id", subsystem);
    After("bytes_after_context", r.Rest());
  } else {
    sink_.Bytes("data", context.data(), context.size());
  }
  End();
}

// --- the decoder ---

std::optional<ImageLoadEvent> ReadImageLoadEvent(const uint8_t *data, size_t size,
                                                 unsigned uintn_size) {
  // ImageLocationInMemory (8 bytes), ImageLengthInMemory,
  // ImageLinkTimeAddress, LengthOfDevicePath (UINTN each), the path.
  auto read = [&](unsigned uintn) {
    // The header takes 8 + 3 * 8 = 32 bytes with 64-bit numbers and 8 + 3 * 4 = 20 with 32-bit
    // ones. A path that does not fit is no failure here: path_fits is false, device_path is not
    // set and `after` has the bytes.
    ByteReader r(data, size);
    ImageLoadEvent image;
    image.location = r.U64();
    image.length = r.Uintn(uintn);
    image.link_time_address = r.Uintn(uintn);
    image.path_size = r.Uintn(uintn);
    if (r.failed()) return std::optional<ImageLoadEvent>();
    image.path_fits = image.path_size <= r.left();
    if (image.path_fits) image.device_path = r.Bytes(image.path_size);
    image.after = r.Rest();
    return std::optional<ImageLoadEvent>(image);
  };
  const unsigned declared = uintn_size == 4 ? 4 : 8;
  std::optional<ImageLoadEvent> image = read(declared);
  // A reading that uses up the event exactly is taken without trying the other size.
  if (image && image->path_fits && image->after.empty()) return image;
  // Headers of the other size are common enough (a header that says 32
  // bits over 64-bit records): take the reading that leaves less unread.
  std::optional<ImageLoadEvent> other = read(12 - declared);
  // Ranks a reading by the bytes it leaves. A missing header is worst, a path that runs over next,
  // so these two only win against something worse.
  auto unread = [](const std::optional<ImageLoadEvent> &reading) {
    return !reading ? SIZE_MAX : reading->path_fits ? reading->after.size() : SIZE_MAX - 1;
  };
  // On a tie the declared size wins.
  if (unread(other) < unread(image)) return other;
  return image;
}

bool EventDataDecoder::Describes(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size) {
  return size > 0 && !IsPmemEvent(pcr, type, data, size);
}

bool EventDataDecoder::Describe(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
                                DataSink &sink) {
  if (!Describes(pcr, type, data, size)) return false;
  // True means that the sink was called, also when what it got was a problem and raw bytes.
  EventDataReader(*this, sink).Event(type, data, size);
  return true;
}

// --- text ---

namespace {

// Words of a key shown otherwise in text.
struct Word {
  std::string_view key;
  std::string_view text;
};
constexpr Word kWords[] = {
    {"guid", "GUID"}, {"lba", "LBA"},     {"ucs2", "UCS-2"}, {"spdm", "SPDM"},
    {"id", "ID"},     {"uid", "UID"},     {"uri", "URI"},    {"rim", "RIM"},
    {"nv", "NV"},     {"uintn", "UINTN"}, {"sipa", "SIPA"},
};

}  // namespace

void TextSink::Label(std::string_view key) {
  // Runs once per word, so "tag_id" becomes "tag ID" and "ucs2_string" becomes "UCS-2 string". A
  // word must match whole: the "id" in "guid" is not replaced on its own. An empty key passes once
  // and adds nothing.
  for (size_t at = 0; at <= key.size();) {
    size_t end = key.find('_', at);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view word = key.substr(at, end - at);
    if (at > 0) out_.push_back(' ');
    const Word *known = nullptr;
    for (const Word &w : kWords) {
      if (w.key == word) known = &w;
    }
    out_.append(known ? known->text : word);
    at = end + 1;
  }
}

// Leaves the line open; the calling method writes the value and the newline.
void TextSink::Line(std::string_view key) {
  out_.append(indent_);
  out_.append(2 * level_, ' ');
  Label(key);
  out_ += ": ";
}

void TextSink::Number(uint64_t value, bool hex) {
  char text[24];
  if (hex) out_ += "0x";
  out_.append(text, std::to_chars(text, text + sizeof(text), value, hex ? 16 : 10).ptr);
}

void TextSink::String(std::string_view key, std::string_view text) {
  Line(key);
  out_.push_back('"');
  AppendPrintable(out_, text, true);
  out_ += "\"\n";
}

void TextSink::Text(std::string_view key, std::string_view text) {
  Line(key);
  AppendPrintable(out_, text, false);
  out_.push_back('\n');
}

void TextSink::Number(std::string_view key, uint64_t value) {
  Line(key);
  Number(value, false);
  out_.push_back('\n');
}

void TextSink::Hex(std::string_view key, uint64_t value) {
  Line(key);
  Number(value, true);
  out_.push_back('\n');
}

void TextSink::Named(std::string_view key, uint64_t value, std::string_view name, bool hex) {
  Line(key);
  Number(value, hex);
  out_ += " (";
  AppendPrintable(out_, name, false);
  out_ += ")\n";
}

void TextSink::Guid(std::string_view key, const uint8_t *guid, const char *name) {
  Line(key);
  AppendGuid(out_, guid);
  if (name != nullptr) {
    out_ += " (";
    out_ += name;
    out_.push_back(')');
  }
  out_.push_back('\n');
}

void TextSink::Bytes(std::string_view key, const uint8_t *data, size_t size) {
  Line(key);
  if (size == 0) {
    out_ += "(none)\n";
    return;
  }
  // Long data is cut at kShownBytes, and the full size is then given so the cut is visible.
  AppendHex(out_, data, std::min(size, kShownBytes));
  if (size > kShownBytes) {
    out_ += "... (";
    Number(size, false);
    out_ += " bytes)";
  }
  out_.push_back('\n');
}

void TextSink::Begin(std::string_view key) {
  // Looks at the innermost frame only: directly inside a list the key is ignored and the object
  // gets the list's item name and a number from 1 on, as in "signature 1:".
  Frame *list = depth_ > 0 && frames_[depth_ - 1].list ? &frames_[depth_ - 1] : nullptr;
  out_.append(indent_);
  out_.append(2 * level_, ' ');
  if (list != nullptr) {
    out_.append(list->item);
    out_.push_back(' ');
    Number(++list->items, false);
  } else {
    Label(key);
  }
  out_ += ":\n";
  // The new frame is no list, so an object opened inside this one is labelled with its key. level_
  // counts objects only and sets the indentation.
  if (depth_ < kMaxDepth) frames_[depth_++] = Frame{};
  level_++;
}

void TextSink::End() {
  if (depth_ > 0) depth_--;
  if (level_ > 0) level_--;
}

// Writes nothing and leaves level_ alone, so list items are indented like the fields around them
// and an empty list leaves no trace.
void TextSink::BeginList(std::string_view key, std::string_view item) {
  if (depth_ < kMaxDepth) frames_[depth_++] = Frame{true, item, 0};
}

void TextSink::EndList() {
  if (depth_ > 0) depth_--;
}

}  // namespace eventlog
