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

// The Secure Boot variables as first measured, from events the log binds:
// EV_EFI_VARIABLE_DRIVER_CONFIG on PCR 7 whose digest in every bank of the
// log is the hash of the whole UEFI_VARIABLE_DATA, so that the variable's
// name, GUID and value are what was extended (the variable's data alone
// only in a TCG 1.2 SHA-1 log, where firmware measured it so). An event's
// type is not extended: an event of another type, another PCR or another
// digest proves nothing of the state. Each is absent when no such event
// measures it.
struct SecureBootState {
  std::optional<uint8_t> secure_boot, setup_mode, audit_mode, deployed_mode;
  // The size of the SecureBoot variable's data as bound: 0 when the
  // firmware measured the variable absent (Secure Boot off), 1 with a value.
  std::optional<size_t> secure_boot_size;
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

// An event that claims a Secure Boot state the summary does not rest on:
// a SecureBoot variable event other than the bound one the state is taken
// from, unless it is bound too and says the same.
struct SecureBootConflict {
  size_t index = 0;  // into LogView::events
  std::string what;
};

// The most of each list a summary keeps: past it a log is counted, not
// listed (a log of a million boot applications shows the first ones).
inline constexpr size_t kMostListed = 100;

struct BootSummary {
  SecureBootState secure_boot;
  std::optional<size_t> secure_boot_event;  // the bound event SecureBoot was taken from
  std::vector<SecureBootConflict> secure_boot_conflicts;  // the first kMostListed
  size_t secure_boot_conflict_count = 0;
  // EV_EFI_BOOT_SERVICES_APPLICATION on PCR 4, in log order: elsewhere no
  // PCR binds what it says was started.
  std::vector<BootApplication> boot_applications;  // the first kMostListed
  size_t boot_application_count = 0;               // all of them
  size_t boot_applications_elsewhere = 0;          // of that type on other PCRs
  std::array<unsigned, 8> separators{};            // EV_SEPARATOR events per PCR 0-7
  std::vector<Separator>
      error_separators;  // on any PCR: value 1 or 0xFFFFFFFF; the first kMostListed
  size_t error_separator_count = 0;
};

// One pass over the log's events.
BootSummary Summarize(const LogView &log);

}  // namespace eventlog
