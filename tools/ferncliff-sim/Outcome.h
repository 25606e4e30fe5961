// What a boot shows of the driver, in a form two boots can be compared by:
// its events as the TPM logged them (digests in every bank), PCR 2, the
// entry point's status and the text of every debug channel. A captured
// machine file replays its server when its boot's outcome equals the
// server's.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/ferncliff-sim/Boot.h"

namespace ferncliff {

struct LoggedEvent {
  std::string protocol;  // "tcg2" or "tcg12"
  uint32_t pcr = 0, type = 0;
  std::vector<uint8_t> data;
  std::map<std::string, std::vector<uint8_t>> digests;  // bank name -> digest
};

struct BootOutcome {
  EFI_STATUS entry_status = EFI_SUCCESS;
  std::vector<LoggedEvent> events;
  // PCR 2 in every bank of each TPM that logged an event: what the driver
  // added to it (the simulated TPM starts at zero). Bank name -> value.
  std::map<std::string, std::vector<uint8_t>> pcr2;
  std::string com1, com2, trace_window, usb_serial;
};

// The outcome of a boot that has run.
BootOutcome OutcomeOf(BootSession &session);

// The first way `actual` differs from `expected`, as a sentence; "" when
// they are the same.
std::string FirstDifference(const BootOutcome &expected, const BootOutcome &actual);

// What a capture cannot see of a server (docs/machine-files.md, "Captured
// machine files"): the Super I/O chip, the UARTs' state, the strict-FIFO
// byte, the trace device, the USB serial setting and adapters, the PCD
// protocol, a host-data protocol another driver published, a working TPM
// that refuses measurements, and a HOB list the configuration table listed
// only after the driver started. Each such setting of `original` that
// `captured` does not have is given to `captured`, so that a replay compares
// the rest; returns the machine-file keys taken, in that order.
std::vector<std::string> TakeWhatACaptureCannotSee(const MachineConfig &original,
                                                   MachineConfig *captured);

}  // namespace ferncliff
