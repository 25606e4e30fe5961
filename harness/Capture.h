// The capture application on the harness's platform: when the volume
// carries \FerncliffCapture.efi (ferncliff-qemu --capture), it is started
// after End of DXE, on the machine the harness laid, as the shell would
// start it, and writes \capture on the volume.
#pragma once

#include <Uefi.h>

namespace harness {

// Reports "capture-status" with what the application returned; nothing
// when the volume does not carry it.
void RunCapture(EFI_HANDLE ImageHandle);

}  // namespace harness
