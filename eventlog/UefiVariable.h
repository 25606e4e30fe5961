// The UEFI records that variable events carry, read in place: the
// UEFI_VARIABLE_DATA of a measured variable, the EFI_SIGNATURE_LISTs of
// the Secure Boot databases, the EFI_LOAD_OPTION of a Boot#### variable,
// and the names in an X.509 certificate (a bounded walk of its DER).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace eventlog {

// UEFI_VARIABLE_DATA: VariableName (the vendor GUID), UnicodeNameLength,
// VariableDataLength (UINT64 each), the UCS-2 name, the data.
struct VariableData {
  const uint8_t *vendor = nullptr;  // 16 bytes
  std::span<const uint8_t> name;    // UCS-2, 2 bytes a character, no NUL
  std::span<const uint8_t> data;
  size_t end = 0;  // bytes of the event data the structure takes
};
inline constexpr size_t kVariableHeaderSize = 32;

// The structure at the front of the event data; nothing when the data is
// shorter than its header or its lengths run past the data.
std::optional<VariableData> ReadVariableData(const uint8_t *data, size_t size);

// The variables a decoder and the summary know by vendor and name.
enum class KnownVariable {
  kOther,
  kSecureBoot,
  kSetupMode,
  kAuditMode,
  kDeployedMode,
  kPK,
  kKEK,
  kDb,
  kDbx,
  kDbt,
  kDbr,
  kBootOrder,   // BootOrder and DriverOrder: UINT16 option numbers
  kBootOption,  // Boot####, Driver####, SysPrep####, PlatformRecovery####: EFI_LOAD_OPTION
  kBootNumber,  // BootNext, BootCurrent: one UINT16
  kMokList,     // shim's MokList and MokListX: signature lists
  kMokListTrusted,
  kSbatLevel,  // shim's SBAT level text
};
KnownVariable IdentifyVariable(const VariableData &variable);
// Whether the UCS-2 name is exactly this ASCII text.
bool NameIs(std::span<const uint8_t> ucs2, std::string_view ascii);

// EFI_SIGNATURE_LIST: SignatureType, SignatureListSize, SignatureHeaderSize,
// SignatureSize, the header, then EFI_SIGNATURE_DATA entries (owner GUID,
// data) of SignatureSize bytes each.
struct SignatureList {
  const uint8_t *type = nullptr;  // 16 bytes
  uint32_t signature_size = 0;
  std::span<const uint8_t> header;
  std::span<const uint8_t> signatures;
  size_t count() const { return signature_size ? signatures.size() / signature_size : 0; }
  // Entry i: its owner (16 bytes) and its data.
  const uint8_t *Owner(size_t i) const { return signatures.data() + i * signature_size; }
  std::span<const uint8_t> Data(size_t i) const {
    return signatures.subspan(i * signature_size + 16, signature_size - 16);
  }
};
inline constexpr size_t kSignatureListHeaderSize = 28;

// Reads the lists of a signature database one after another.
class SignatureLists {
 public:
  explicit SignatureLists(std::span<const uint8_t> data) : data_(data) {}
  // The next list; false at the end or at a malformed list (then
  // problem() says what is wrong with it).
  bool Next(SignatureList *list);
  size_t offset() const { return at_; }
  const char *problem() const { return problem_; }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
  const char *problem_ = nullptr;
};

// The entries of every list of a database, and whether all of it was
// well formed.
size_t CountSignatures(std::span<const uint8_t> data, bool *well_formed);

// EFI_LOAD_OPTION: Attributes, FilePathListLength, the NUL-terminated
// UCS-2 description, the device paths, optional data.
struct LoadOption {
  uint32_t attributes = 0;
  std::span<const uint8_t> description;  // UCS-2, without its NUL
  std::span<const uint8_t> file_path;
  std::span<const uint8_t> optional_data;
};
// The option; nothing when the description has no NUL or the device paths
// run past the data.
std::optional<LoadOption> ReadLoadOption(std::span<const uint8_t> data);

// Whether the bytes begin with a DER SEQUENCE that fits in them, as an
// X.509 certificate does.
bool LooksLikeDer(std::span<const uint8_t> data);
// The subject and issuer of a DER X.509 certificate as text ("C=US,
// O=Microsoft Corporation, CN=Microsoft Windows PCA 2010"), appended; false
// when it does not read as a certificate.
bool CertificateNames(std::span<const uint8_t> der, std::string *subject, std::string *issuer);

}  // namespace eventlog
