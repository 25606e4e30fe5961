// The driver events a machine file implies: the machine booted with the
// project's own driver in the simulator, and the events its TPMs logged.
// The only part of ferncliff-verify that links the simulated machine
// (--expect and --reference).
#pragma once

#include <string>

#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

Reference ReferenceFor(const MachineConfig &config);
// Throws ferncliff::MachineFileError for a machine file that cannot be used.
Reference LoadReference(const std::string &machine_file);

}  // namespace ferncliff::verify
