// An OVMF variable store file (OVMF_VARS*.fd) read and edited as the
// firmware keeps it: a firmware volume of the non-volatile data file system
// whose header is followed by the authenticated variable store, a run of
// authenticated variable records (each a header, its UCS-2 name and its
// data, the next header at 4-byte alignment) and erased space. The areas
// past the store (the fault-tolerant-write blocks) are kept byte for byte.
// Edits change only what a flash write could: state bits cleared, erased
// space written.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/secureboot/SignatureList.h"

namespace ferncliff::secureboot {

extern const Guid kSystemNvDataFvGuid;         // the volume's file system
extern const Guid kAuthenticatedVariableGuid;  // the store's signature
extern const Guid kGlobalVariableGuid;         // PK, KEK, SecureBoot, ...
extern const Guid kImageSecurityDatabaseGuid;  // db, dbx

// Variable attributes.
inline constexpr uint32_t kVariableNonVolatile = 0x01;
inline constexpr uint32_t kVariableBootserviceAccess = 0x02;
inline constexpr uint32_t kVariableRuntimeAccess = 0x04;
inline constexpr uint32_t kVariableHardwareErrorRecord = 0x08;
inline constexpr uint32_t kVariableAuthenticatedWriteAccess = 0x10;
inline constexpr uint32_t kVariableTimeBasedAuthenticatedWriteAccess = 0x20;
inline constexpr uint32_t kVariableAppendWrite = 0x40;

// Record states: bits are cleared one by one as a write goes on.
inline constexpr uint8_t kVarHeaderValidOnly = 0x7F;
inline constexpr uint8_t kVarAdded = 0x3F;
inline constexpr uint8_t kVarInDeletedTransition = 0xFE;  // and-ed into the state
inline constexpr uint8_t kVarDeleted = 0xFD;              // and-ed into the state

inline constexpr size_t kVariableHeaderSize = 60;  // the authenticated header

struct EfiTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int16_t time_zone = 0;
  uint8_t daylight = 0;
  bool Zero() const;
  std::string Text() const;  // "2025-03-10 02:53:39", or "none"
};

enum class VariableState {
  kAdded,                // live
  kInDeletedTransition,  // live until its replacement is added
  kDeleted,
  kHeaderOnly,  // a write that stopped after the header: no data
};

struct Variable {
  size_t offset = 0;  // of the header, in the file
  size_t size = 0;    // header, name and data, without the alignment after them
  uint8_t state_byte = 0;
  VariableState state = VariableState::kDeleted;
  uint32_t attributes = 0;
  uint64_t monotonic_count = 0;
  EfiTime timestamp;
  uint32_t public_key_index = 0;
  // UTF-8, a UCS-2 unit that is half of no surrogate pair as U+FFFD; not
  // yet printable (see eventlog::AppendPrintable).
  std::string name;
  std::u16string units;  // the name as stored, without its NUL: what tells variables apart
  Guid vendor;
  Bytes data;
};

// "NV BS RT AT", with unknown bits in hexadecimal.
std::string AttributeText(uint32_t attributes);
const char *StateText(VariableState state);

class VariableStore {
 public:
  // Checks the volume header (signature, file system, length, checksum,
  // block map), the store header (authenticated format, formatted and
  // healthy, inside the volume) and every record (sizes inside the store, a
  // state the firmware writes, a terminated name), and that nothing but
  // erased bytes follows the last record. Throws Refused with the reason.
  static VariableStore Open(Bytes file);

  const Bytes &file() const { return file_; }
  const std::vector<Variable> &variables() const { return variables_; }
  // The variable of that name and vendor the firmware reads (added, else in
  // deleted transition), or null.
  const Variable *Find(const std::string &name, const Guid &vendor) const;
  // The record the firmware reads of this record's variable, or null.
  const Variable *Read(const Variable &record) const;
  // Erased bytes left at the end of the store.
  size_t FreeSpace() const;

  // Gives a live variable new data as the firmware stores an update: the
  // record with the new data, the old attributes, timestamp, monotonic count
  // and key index goes into the erased space after the last record, and the
  // old one is marked deleted. Refused when no such variable is live or the
  // record does not fit.
  void Replace(const std::string &name, const Guid &vendor, const Bytes &data);

  // One line per record, with the signature lists of PK, KEK, db and dbx
  // decoded under the record the firmware reads; names printable.
  std::string Listing() const;

 private:
  const Variable *Find(const std::u16string &units, const Guid &vendor) const;

  Bytes file_;
  size_t store_ = 0, store_size_ = 0;  // the store header and its size field
  size_t end_ = 0;                     // where the erased space begins
  std::vector<Variable> variables_;
  // Vendor and name to the index of the record the firmware reads: a
  // store of many records is listed in one pass.
  std::unordered_map<std::string, size_t> read_;
};

// Adds an X.509 certificate (DER) to db, as one signature list of one
// signature owned by `owner` after the lists db holds. False, and nothing
// changed, when db already holds that certificate. Refused when the
// certificate does not parse, the store has no db or db's lists are
// malformed.
bool EnrollInDb(VariableStore &store, const Bytes &certificate, const Guid &owner);

}  // namespace ferncliff::secureboot
