#include "eventlog/BootSummary.h"

#include "eventlog/DataDigest.h"
#include "eventlog/DevicePath.h"
#include "eventlog/EventData.h"
#include "eventlog/EventTypes.h"
#include "eventlog/Text.h"
#include "eventlog/UefiVariable.h"

namespace eventlog {

namespace {

bool IsVariableEvent(uint32_t type) {
  return type == kEvEfiVariableDriverConfig || type == kEvEfiVariableBoot ||
         type == kEvEfiVariableBoot2 || type == kEvEfiVariableAuthority;
}

// Whether the log binds the variable event to the Secure Boot state: PCR 7,
// EV_EFI_VARIABLE_DRIVER_CONFIG, and a digest of every bank of the log that
// is the hash of the whole UEFI_VARIABLE_DATA (or, in a SHA-1 log, of the
// variable's data alone). `why` gets what keeps it from being bound.
bool Bound(const LogView &log, const EventRef &event, DataDigestChecker &checker, DataCheck &check,
           std::string *why) {
  if (event.pcr >= kPcrCount) {
    *why = "it is on no PCR and extends nothing";
    return false;
  }
  if (event.pcr != 7) {
    *why = "it is on PCR " + std::to_string(event.pcr) + ", not PCR 7, which holds the state";
    return false;
  }
  if (event.type != kEvEfiVariableDriverConfig) {
    *why = "it is of type " + EventTypeText(event.type) +
           ", and firmware measures the state as EV_EFI_VARIABLE_DRIVER_CONFIG (the type is not "
           "extended)";
    return false;
  }
  checker.Check(event.pcr, event.type, event.data, event.size, log.Digests(event), 0, &check);
  const bool sha1_log = log.format == LogFormat::kSha1;
  std::vector<uint16_t> banks;
  if (sha1_log) {
    banks.push_back(kAlgSha1);
  } else {
    for (const AlgorithmSize &algorithm : log.spec_id.algorithms) banks.push_back(algorithm.id);
  }
  for (uint16_t bank : banks) {
    const BankDataCheck *found = nullptr;
    for (const BankDataCheck &checked : check.banks) {
      if (checked.alg == bank) found = &checked;
    }
    if (found == nullptr) {
      *why = "it has no " + BankName(bank) + " digest, so that bank does not bind it";
      return false;
    }
    const bool whole = found->form == DataForm::kEventData ||
                       found->form == DataForm::kVariableStructure ||
                       (sha1_log && found->form == DataForm::kVariableData);
    if (!found->computed || !found->matched || !whole) {
      *why = "its " + BankName(bank) + " digest is not the hash of the whole variable" +
             std::string(found->computed ? "" : " (not computed here)");
      return false;
    }
  }
  return true;
}

// The count is stored even for a malformed list, so a later measurement neither replaces it nor
// touches malformed_database.
void Database(std::optional<size_t> &entries, const VariableData &variable,
              SecureBootState &state) {
  if (entries) return;
  bool well_formed = true;
  entries = CountSignatures(variable.data, &well_formed);
  state.malformed_database |= !well_formed;
}

// Data of any length but one byte leaves the flag unset, so a later event can still fill it.
void Flag(std::optional<uint8_t> &flag, const VariableData &variable) {
  if (!flag && variable.data.size() == 1) flag = variable.data[0];
}

// A bound variable event: the state's fields it sets, when first measured.
void Variable(KnownVariable kind, const VariableData &variable, SecureBootState &state) {
  switch (kind) {
    case KnownVariable::kSecureBoot:
      if (!state.secure_boot_size) state.secure_boot_size = variable.data.size();
      return Flag(state.secure_boot, variable);
    case KnownVariable::kSetupMode:
      return Flag(state.setup_mode, variable);
    case KnownVariable::kAuditMode:
      return Flag(state.audit_mode, variable);
    case KnownVariable::kDeployedMode:
      return Flag(state.deployed_mode, variable);
    case KnownVariable::kPK:
      if (!state.pk_present) state.pk_present = !variable.data.empty();
      return;
    case KnownVariable::kKEK:
      return Database(state.kek_entries, variable, state);
    case KnownVariable::kDb:
      return Database(state.db_entries, variable, state);
    case KnownVariable::kDbx:
      return Database(state.dbx_entries, variable, state);
    default:
      return;
  }
}

void Conflict(BootSummary &summary, SecureBootConflict conflict) {
  if (summary.secure_boot_conflict_count++ < kMostListed) {
    summary.secure_boot_conflicts.push_back(std::move(conflict));
  }
}

bool IsStateVariable(KnownVariable kind) {
  switch (kind) {
    case KnownVariable::kSecureBoot:
    case KnownVariable::kSetupMode:
    case KnownVariable::kAuditMode:
    case KnownVariable::kDeployedMode:
    case KnownVariable::kPK:
    case KnownVariable::kKEK:
    case KnownVariable::kDb:
    case KnownVariable::kDbx:
      return true;
    default:
      return false;
  }
}

std::string ValueText(std::span<const uint8_t> data) {
  if (data.size() == 1) return std::to_string(data[0]);
  return data.empty() ? std::string("empty") : std::to_string(data.size()) + " bytes";
}

// The device path of a UEFI_IMAGE_LOAD_EVENT.
std::string ImagePath(const EventRef &event, unsigned uintn) {
  const std::optional<ImageLoadEvent> image = ReadImageLoadEvent(event.data, event.size, uintn);
  std::string text;
  if (image && image->path_fits) {
    AppendDevicePathText(text, image->device_path.data(), image->device_path.size());
  }
  return text;
}

}  // namespace

BootSummary Summarize(const LogView &log) {
  BootSummary summary;
  const unsigned uintn =
      log.format == LogFormat::kCryptoAgile && log.spec_id.uintn_size == 1 ? 4 : 8;
  DataDigestChecker checker(log.format);
  DataCheck check;
  std::vector<uint8_t> secure_boot_value;
  for (size_t i = 0; i < log.events.size(); i++) {
    const EventRef &event = log.events[i];
    if (event.type == kEvSeparator) {
      if (event.pcr < summary.separators.size()) summary.separators[event.pcr]++;
      const uint32_t value = event.size == 4 ? Le32(event.data) : 0;
      if (value == 1 || value == 0xFFFFFFFF) {
        if (summary.error_separator_count++ < kMostListed) {
          summary.error_separators.push_back({i, event.pcr, value});
        }
      }
    } else if (event.type == kEvEfiBootServicesApplication) {
      if (event.pcr == 4) {
        if (summary.boot_application_count++ < kMostListed) {
          summary.boot_applications.push_back({i, event.pcr, ImagePath(event, uintn)});
        }
      } else {
        summary.boot_applications_elsewhere++;
      }
    } else if (IsVariableEvent(event.type)) {
      const std::optional<VariableData> variable = ReadVariableData(event.data, event.size);
      if (!variable) continue;
      const KnownVariable kind = IdentifyVariable(*variable);
      if (!IsStateVariable(kind)) continue;
      // db and dbx name the authority of an image's signature: those are
      // not the state, and no claim.
      if (event.type == kEvEfiVariableAuthority && kind != KnownVariable::kSecureBoot) continue;
      std::string why;
      const bool bound = Bound(log, event, checker, check, &why);
      if (bound) Variable(kind, *variable, summary.secure_boot);
      if (kind != KnownVariable::kSecureBoot) continue;
      const std::vector<uint8_t> value(variable->data.begin(), variable->data.end());
      if (bound && !summary.secure_boot_event) {
        summary.secure_boot_event = i;
        secure_boot_value = value;
      } else if (bound && value == secure_boot_value) {
        continue;  // measured again, the same
      } else if (bound) {
        Conflict(
            summary,
            {i, "a second SecureBoot measurement, of value " + ValueText(variable->data) +
                    ", after event " + std::to_string(log.Number(*summary.secure_boot_event)) +
                    "'s " + ValueText(secure_boot_value) + ": the state is taken from the first"});
      } else {
        Conflict(summary, {i, "a SecureBoot variable event (value " + ValueText(variable->data) +
                                  ") the Secure Boot state does not rest on: " + why});
      }
    }
  }
  return summary;
}

}  // namespace eventlog
