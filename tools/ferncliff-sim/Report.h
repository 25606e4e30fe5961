// What a boot session shows: a report for a person, JSON for programs, the
// access trace, and the event logs as firmware hands them to the OS.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/ferncliff-sim/Boot.h"

namespace ferncliff {

void WriteHumanReport(BootSession &session, std::ostream &out, double tpm_latency_us);
nlohmann::json JsonReport(BootSession &session, double tpm_latency_us);
// One recorded event a line, as documented in docs/ferncliff-sim.md, and a
// last line "trace truncated after N events" when the trace was cut.
void WriteTrace(BootSession &session, std::ostream &out);
// Text with control characters shown as \xNN, safe to print on a terminal.
std::string Escaped(const std::string &text);
// "AllocatePool #2 -> Out of Resources".
std::string FaultText(const Fault &fault);

}  // namespace ferncliff
