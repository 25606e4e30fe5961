/*
 * Condenses an event log into a BootSummary. Summarize hands variable measurements to Variable,
 * which fills the Secure Boot state through Flag and Database; it lists boot applications with the
 * path from ImagePath, and counts separators. Within the Secure Boot state the first usable
 * measurement of a variable wins, so later ones do not change it.
 */
#include "eventlog/BootSummary.h"

#include "eventlog/DevicePath.h"
#include "eventlog/EventData.h"
#include "eventlog/EventTypes.h"
#include "eventlog/Text.h"
#include "eventlog/UefiVariable.h"

namespace eventlog {

namespace {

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

void Variable(const EventRef &event, SecureBootState &state) {
  const std::optional<VariableData> variable = ReadVariableData(event.data, event.size);
  if (!variable) return;
  switch (IdentifyVariable(*variable)) {
    case KnownVariable::kSecureBoot:
      return Flag(state.secure_boot, *variable);
    case KnownVariable::kSetupMode:
      return Flag(state.setup_mode, *variable);
    case KnownVariable::kAuditMode:
      return Flag(state.audit_mode, *variable);
    case KnownVariable::kDeployedMode:
      return Flag(state.deployed_mode, *variable);
    case KnownVariable::kPK:
      // This asks whether a value is stored, not what it is: a PK first measured empty stays
      // false.
      if (!state.pk_present) state.pk_present = !variable->data.empty();
      return;
    case KnownVariable::kKEK:
      return Database(state.kek_entries, *variable, state);
    case KnownVariable::kDb:
      return Database(state.db_entries, *variable, state);
    case KnownVariable::kDbx:
      return Database(state.dbx_entries, *variable, state);
    default:
      return;
  }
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
  // A uintn_size of 1 stands for 32-bit fields, hence 4 bytes; every other log is read with 8.
  const unsigned uintn =
      log.format == LogFormat::kCryptoAgile && log.spec_id.uintn_size == 1 ? 4 : 8;
  for (size_t i = 0; i < log.events.size(); i++) {
    const EventRef &event = log.events[i];
    switch (event.type) {
      case kEvSeparator: {
        if (event.pcr < summary.separators.size()) summary.separators[event.pcr]++;
        // A separator of another size counts as 0 here and so is not listed as an error.
        const uint32_t value = event.size == 4 ? Le32(event.data) : 0;
        if (value == 1 || value == 0xFFFFFFFF) {
          summary.error_separators.push_back({i, event.pcr, value});
        }
        break;
      }
      case kEvEfiVariableDriverConfig:
        Variable(event, summary.secure_boot);
        break;
      case kEvEfiBootServicesApplication:
        summary.boot_applications.push_back({i, event.pcr, ImagePath(event, uintn)});
        break;
    }
  }
  return summary;
}

}  // namespace eventlog
