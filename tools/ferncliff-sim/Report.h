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
// One recorded event a line, as documented in docs/ferncliff-sim.md.
void WriteTrace(BootSession &session, std::ostream &out);

// Writes `bytes` to `path` through a temporary file renamed into place, so
// no half-written file is left; "-" writes to standard output. Throws
// std::runtime_error naming the path.
void WriteFileAtomically(const std::string &path, const std::string &bytes);

}  // namespace ferncliff
