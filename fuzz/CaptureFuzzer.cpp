// Hostile HOB lists for the capture application: whatever the HOBs hold
// (lengths, names, addresses), it reads only inside the list and memory the
// firmware maps, and the machine file it writes is well-formed JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/Capture.h"
#include "sim/HobList.h"
#include "sim/Machine.h"

namespace {

void Ignore(VOID *, CONST CHAR8 *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Machine m;
  // The first byte chooses whether the list has its end HOB; the rest are
  // HOBs after the hand-off table.
  if (size > 0 && (data[0] & 1)) m.Hobs().OmitEndHob();
  if (size > 1) m.Hobs().AddRaw(std::vector<uint8_t>(data + 1, data + size));
  capture::Platform platform;
  m.Run([&] { return capture::CapturePlatform(m.SystemTable(), &platform, Ignore, nullptr); });
  capture::TextBuffer text;
  if (!EFI_ERROR(capture::OpenText(m.BootServices(), 16 * 1024, &text))) {
    capture::WriteMachineFile(platform, &text);
    if (text.Overflow || !nlohmann::json::accept(std::string(text.Data, text.Length))) {
      __builtin_trap();
    }
    capture::CloseText(m.BootServices(), &text);
  }
  capture::FreePlatform(m.BootServices(), &platform);
  return 0;
}
