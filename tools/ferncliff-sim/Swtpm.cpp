#include "tools/ferncliff-sim/Swtpm.h"

#include <stdexcept>

namespace ferncliff {

std::unique_ptr<Tcg2Backend> MakeSwtpmBackend() {
  throw std::runtime_error("--tpm swtpm: not built yet");
}

}  // namespace ferncliff
