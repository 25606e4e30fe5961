// The machine's records and the platform's other drivers, laid out on the
// VM from the platform file the host side wrote: blobs in pool, GUID HOBs
// appended to a copy of the firmware's HOB list, data protocols, the PCD
// setting, Serial I/O adapters that capture their text, CMOS bytes.
#pragma once

#include <Uefi.h>

namespace harness {

struct PlatformLayout {
  bool hob_list_unlisted = false;
  bool tcg2_fail = false;
  EFI_STATUS tcg2_fail_status = EFI_SUCCESS;
};

// Checks and lays out the file's entries; on a malformed file or a refused
// firmware call reports why and returns false.
bool LayPlatform(CONST UINT8 *File, UINTN Size, PlatformLayout *Layout);

// While the driver starts: takes the HOB list out of the configuration
// table when the machine has none listed, and puts it back afterwards.
void HideHobList(const PlatformLayout &Layout);
void ShowHobList(const PlatformLayout &Layout);

// While the driver runs: the firmware's TCG2 protocol refuses every
// measurement with the machine's status. Not before: the firmware measures
// the driver's image through the same protocol when it loads it.
bool RefuseTcg2(const PlatformLayout &Layout);

// Puts the firmware's own PCD and TCG2 interfaces back, so the OS loader
// sees the firmware as it was.
void RestoreFirmwareProtocols();

// What the Serial I/O adapters were sent, in order of installation.
void ReportAdapterText();

}  // namespace harness
