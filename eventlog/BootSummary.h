// What a log says of the boot as a whole: the Secure Boot state the
// firmware measured, the boot applications it started, in order, and the
// separators it logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"

namespace eventlog {

// The Secure Boot variables as first measured (EV_EFI_VARIABLE_DRIVER_CONFIG
// on PCR 7); each is absent when the log does not measure it.
struct SecureBootState {
  std::optional<uint8_t> secure_boot, setup_mode, audit_mode, deployed_mode;
  std::optional<bool> pk_present;  // PK measured with data, or empty
  // Signatures in every list of the database, when it was measured; a
  // database that is not well formed counts the lists before the fault.
  std::optional<size_t> kek_entries, db_entries, dbx_entries;
  bool malformed_database = false;  // a measured database was not well formed
};

struct BootApplication {
  size_t index = 0;  // into LogView::events
  uint32_t pcr = 0;
  std::string device_path;  // in the UEFI text form; empty when the event has none
};

struct Separator {
  size_t index = 0;
  uint32_t pcr = 0;
  uint32_t value = 0;
};

struct BootSummary {
  SecureBootState secure_boot;
  std::vector<BootApplication> boot_applications;  // EV_EFI_BOOT_SERVICES_APPLICATION, in log order
  std::array<unsigned, 8> separators{};            // EV_SEPARATOR events per PCR 0-7
  std::vector<Separator> error_separators;         // on any PCR: value 1 or 0xFFFFFFFF
};

// One pass over the log's events.
BootSummary Summarize(const LogView &log);

}  // namespace eventlog
