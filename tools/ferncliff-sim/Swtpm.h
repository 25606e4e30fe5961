// The TCG2 model on a real TPM 2.0 emulator (swtpm), for --tpm swtpm.
#pragma once

#include <memory>

#include "tools/ferncliff-sim/Boot.h"

namespace ferncliff {

// A back end that starts swtpm in a private temporary folder, allocates the
// model's banks, mirrors every extend to it, and after the boot reads PCR 2
// back and compares it with the replay of the log. Throws
// std::runtime_error when swtpm cannot be started.
std::unique_ptr<Tcg2Backend> MakeSwtpmBackend();

}  // namespace ferncliff
