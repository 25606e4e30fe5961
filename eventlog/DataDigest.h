// Whether an event's digests are the hash of its data, for the event types
// whose digest is defined so (separators, EV_ACTION and EV_EFI_ACTION
// strings, UEFI variables, GPT tables, the S-CRTM version,
// EV_OMIT_BOOT_DEVICE_EVENTS), with the other forms firmware in the field
// hashes instead (only a Boot####'s data, say). Other events' digests are of
// what the event only points at or describes (an image, a firmware blob,
// hand-off tables): those are not applicable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"

namespace eventlog {

// What a matching digest is the hash of.
enum class DataForm : uint8_t {
  kEventData,          // the event data, as the event type defines
  kVariableData,       // a UEFI variable's data alone (Boot#### as much firmware measures it)
  kVariableStructure,  // the UEFI_VARIABLE_DATA and some of the bytes the event has after it
};

struct BankDataCheck {
  uint16_t alg = 0;
  bool computed = false;  // false: this library cannot compute the bank's hash
  bool matched = false;
  DataForm form = DataForm::kEventData;
  uint32_t extra = 0;  // kVariableStructure: bytes after the structure the hash covers
};

enum class DataCheckOutcome : uint8_t {
  kNotApplicable,  // the digest is not defined as the hash of the data
  kMatch,          // every bank that could be computed matched a form
  kMismatch,       // a bank matched no form: the data is not what was measured
  kNotCheckable,   // no bank could be checked, or the measurer is not bound to the data
};

struct DataCheck {
  DataCheckOutcome outcome = DataCheckOutcome::kNotApplicable;
  const char *reason = nullptr;      // for kNotApplicable and kNotCheckable
  size_t after = 0;                  // bytes the event has after its UEFI_VARIABLE_DATA
  std::vector<BankDataCheck> banks;  // in the order of the event's digests
  // Digests of banks not computed here, when their entries were dropped
  // from `banks` to keep a long log's checks small (Compact).
  size_t not_computed = 0;
  // Drops the banks not computed, counting them.
  void Compact();
};

// "the event data", "the variable's data alone", "the UEFI_VARIABLE_DATA
// and 5 of the 6 bytes after it".
std::string DataFormText(const DataCheck &check, const BankDataCheck &bank);

// Checks events one after another, keeping a hashing context per bank.
class DataDigestChecker {
 public:
  // The format of the log the events are of: the driver configuration's
  // data alone is a form only TCG 1.2 firmware measured, in SHA-1 logs.
  explicit DataDigestChecker(LogFormat format = LogFormat::kCryptoAgile) : format_(format) {}

  // Whether an event of this type on this PCR has a digest defined as the
  // hash of its data; `reason` gets why not.
  static bool Applies(uint32_t pcr, uint32_t type, const char **reason);

  // Checks the event's digests against its data into `check` (its banks
  // reused). `startup_locality` is the log's StartupLocality (0 without
  // one): a CRTM started in locality 3 or 4 is hardware that hashes its own
  // structures for the S-CRTM version, so such a mismatch is not checkable.
  void Check(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
             std::span<const DigestRef> digests, uint8_t startup_locality, DataCheck *check);

 private:
  Digester *For(uint16_t alg);
  std::vector<std::pair<uint16_t, Digester>> digesters_;
  // Algorithms found not computable, by identifier: a header may list all
  // 65,536, and each record may carry a digest of each.
  std::vector<bool> unsupported_ = std::vector<bool>(65536);
  LogFormat format_;
};

}  // namespace eventlog
