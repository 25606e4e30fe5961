// Starting Linux from the volume the harness or the loader came from, with
// the command line the host side wrote there.
#pragma once

#include <Uefi.h>

namespace harness {

// Opens nothing itself: the volume must be open (Files.h). Returns only on
// failure.
EFI_STATUS StartLinux(EFI_HANDLE ImageHandle);

}  // namespace harness
