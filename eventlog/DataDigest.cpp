#include "eventlog/DataDigest.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "eventlog/EventTypes.h"
#include "eventlog/PmemRecord.h"
#include "eventlog/UefiVariable.h"

namespace eventlog {

namespace {

// The most bytes after a UEFI_VARIABLE_DATA that a measurer's hash is
// tried with: code that sizes the structure as a C struct hashes its
// padding, under 8 bytes.
constexpr size_t kMostPadding = 7;

bool IsVariableType(uint32_t type) {
  return type == kEvEfiVariableDriverConfig || type == kEvEfiVariableBoot ||
         type == kEvEfiVariableBoot2 || type == kEvEfiVariableAuthority ||
         type == kEvEfiSpdmDevicePolicy || type == kEvEfiSpdmDeviceAuthority;
}

// Whether firmware in the field measures the variable's data alone for
// this type: EV_EFI_VARIABLE_BOOT as it was first defined, and the driver
// configuration of TCG 1.2 firmware (whose logs are SHA-1). Accepted
// elsewhere, it would let a variable's value stand for another's (its name
// and GUID unbound). EV_EFI_VARIABLE_BOOT2 exists to end it.
bool DataAloneAccepted(uint32_t type, LogFormat format) {
  return type == kEvEfiVariableBoot ||
         (type == kEvEfiVariableDriverConfig && format == LogFormat::kSha1);
}

}  // namespace

// reason is written only when the answer is false, so Check clears its own beforehand. The PCR is
// tested first: one out of range is refused whatever the type.
bool DataDigestChecker::Applies(uint32_t pcr, uint32_t type, const char **reason) {
  const char *why = nullptr;
  if (pcr >= kPcrCount) {
    why = "the record is on no PCR and extends nothing";
  } else if (type == kEvNoAction) {
    why = "EV_NO_ACTION records extend nothing";
  } else if (type == kEvSeparator || type == kEvAction || type == kEvEfiAction ||
             type == kEvOmitBootDeviceEvents || type == kEvSCrtmVersion || type == kEvEfiGptEvent ||
             type == kEvEfiGptEvent2 || IsVariableType(type)) {
    return true;
  } else if (type >= kEvEfiBootServicesApplication && type <= kEvEfiRuntimeServicesDriver) {
    why = "the digest is of the image in memory, not of the event data";
  } else if ((type >= kEvEfiPlatformFirmwareBlob && type <= kEvEfiHandoffTables2) ||
             type == kEvPostCode || type == kEvPostCode2 || type == kEvSCrtmContents ||
             type == kEvCpuMicrocode) {
    why = "the digest is of the memory the event points at, not of the event data";
  } else if (type == kEvEfiSpdmFirmwareBlob || type == kEvEfiSpdmFirmwareConfig) {
    why = "the digest is of the device's measurement, not of the event data";
  } else {
    why = "the digest is of what the event describes, not of its data";
  }
  if (reason != nullptr) *reason = why;
  return false;
}

Digester *DataDigestChecker::For(uint16_t alg) {
  if (unsupported_[alg]) return nullptr;
  for (auto &[id, digester] : digesters_) {  // at most the few computed here
    if (id == alg) return &digester;
  }
  if (FindAlgorithm(alg) != nullptr) {
    try {
      digesters_.emplace_back(alg, Digester(alg));
      return &digesters_.back().second;
    } catch (const std::invalid_argument &) {
      // An algorithm the digester lacks: remembered below.
    }
  }
  unsupported_[alg] = true;
  return nullptr;
}

void DataDigestChecker::Check(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
                              std::span<const DigestRef> digests, uint8_t startup_locality,
                              DataCheck *check) {
  check->banks.clear();
  check->not_computed = 0;
  check->after = 0;
  check->reason = nullptr;
  if (!Applies(pcr, type, &check->reason)) {
    check->outcome = DataCheckOutcome::kNotApplicable;
    return;
  }
  std::optional<VariableData> variable;
  if (IsVariableType(type)) variable = ReadVariableData(data, size);
  if (variable) check->after = size - variable->end;

  uint8_t digest[kMaxDigestSize];
  bool any_computed = false, all_matched = true;
  for (const DigestRef &logged : digests) {
    BankDataCheck bank;
    bank.alg = logged.alg;
    Digester *digester = For(logged.alg);
    if (digester == nullptr || digester->size() != logged.size) {
      check->banks.push_back(bank);
      continue;
    }
    bank.computed = any_computed = true;
    auto matches = [&](const uint8_t *bytes, size_t count) {
      digester->Digest(bytes, count, digest);
      return std::memcmp(digest, logged.digest, logged.size) == 0;
    };
    if (matches(data, size)) {
      bank.matched = true;
    } else if (variable && DataAloneAccepted(type, format_) &&
               matches(variable->data.data(), variable->data.size())) {
      bank.matched = true;
      bank.form = DataForm::kVariableData;
    } else if (variable) {
      for (size_t extra = 0; extra < check->after && extra <= kMostPadding; extra++) {
        if (matches(data, variable->end + extra)) {
          bank.matched = true;
          bank.form = DataForm::kVariableStructure;
          bank.extra = (uint32_t)extra;
          break;
        }
      }
    }
    all_matched = all_matched && bank.matched;
    check->banks.push_back(bank);
  }
  if (!any_computed) {
    check->outcome = DataCheckOutcome::kNotCheckable;
    check->reason = "no digest of the event is of an algorithm computed here";
  } else if (all_matched) {
    check->outcome = DataCheckOutcome::kMatch;
  } else if (type == kEvSCrtmVersion && (startup_locality == 3 || startup_locality == 4)) {
    check->outcome = DataCheckOutcome::kNotCheckable;
    check->reason =
        "the CRTM started in locality 3 or 4 (hardware such as Boot Guard) measures the version "
        "itself, not as the event data";
  } else {
    check->outcome = DataCheckOutcome::kMismatch;
  }
}

void DataCheck::Compact() {
  const auto end = std::remove_if(banks.begin(), banks.end(),
                                  [](const BankDataCheck &bank) { return !bank.computed; });
  not_computed += (size_t)(banks.end() - end);
  banks.erase(end, banks.end());
}

// Check picks a form only for a bank that matched, so the text says nothing about the others.
std::string DataFormText(const DataCheck &check, const BankDataCheck &bank) {
  switch (bank.form) {
    case DataForm::kEventData:
      return "the event data";
    case DataForm::kVariableData:
      return "the variable's data alone";
    case DataForm::kVariableStructure:
      return "the UEFI_VARIABLE_DATA and " + std::to_string(bank.extra) + " of the " +
             std::to_string(check.after) + " bytes after it";
  }
  return "";
}

}  // namespace eventlog
