/*
 * Loads one application from the harness's volume by device path, fills in the command line on its
 * loaded-image protocol, starts it and reports the status it came back with.
 */
#include "harness/Capture.h"

#include "harness/Files.h"
#include "harness/HarnessUefi.h"
#include "harness/Report.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

constexpr CONST CHAR16 *kCaptureFile = u"\\FerncliffCapture.efi";
// The shell passes the whole command line, the program's name first.
constinit CHAR16 mCommandLine[] = u"FerncliffCapture.efi \\capture";

}  // namespace

void RunCapture(EFI_HANDLE ImageHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(kCaptureFile);
  if (!Path) return;
  EFI_HANDLE Capture = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, ImageHandle, Path, nullptr, 0, &Capture);
  // Given back before the status is looked at, so no return below has to.
  gBS->FreePool(Path);
  if (Status == EFI_NOT_FOUND) return;
  Report("capture loaded: %r", Status);
  if (EFI_ERROR(Status)) return;
  HARNESS_LOADED_IMAGE *Loaded = nullptr;
  Status = gBS->HandleProtocol(Capture, &gHarnessLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    Report("capture-status 0x%lx %r", Status, Status);
    gBS->UnloadImage(Capture);
    return;
  }
  Loaded->LoadOptions = mCommandLine;
  // A size in bytes, with the terminating NUL counted, since sizeof takes the whole array.
  Loaded->LoadOptionsSize = sizeof(mCommandLine);
  Report("stage capture");
  Status = gBS->StartImage(Capture, nullptr, nullptr);
  Report("capture-status 0x%lx %r", Status, Status);
}

}  // namespace harness
