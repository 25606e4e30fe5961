// The driver events a machine file implies: the machine booted with the
// project's own driver in the simulator, and the events its TPMs logged.
// The only part of ferncliff-verify that links the simulated machine
// (--expect and --reference).
#pragma once

#include <stdexcept>
#include <string>

#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

Reference ReferenceFor(const MachineConfig &config);
// Throws ferncliff::MachineFileError for a machine file that cannot be used.
Reference LoadReference(const std::string &machine_file);

// Thrown for a reference or a refstate Keylime's policy cannot take.
class KeylimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The measured-boot refstate of the ferncliff policy (integration/keylime):
// `refstate` (the JSON of `keylime-policy create measured-boot`, an object;
// "" for none) with its "ferncliff" member set to the driver's events:
// each record's bytes and digest in every bank, in Keylime's 0x-hex form.
// Throws KeylimeError for a refstate that is not a JSON object and for a
// machine whose driver logs through TCG 1.2 (Keylime reads TPM 2.0 logs).
std::string KeylimeReferenceJson(const Reference &reference, const std::string &refstate = "");

}  // namespace ferncliff::verify
