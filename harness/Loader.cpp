// The loader of the native run: the firmware's boot manager starts it from
// the disk as \EFI\BOOT\BOOTX64.EFI once End of DXE is over, and it starts
// Linux with the command line the host side wrote (a kernel started as the
// boot file itself would get none), after the capture application when the
// volume carries it. Test equipment, as the harness is.
#include "harness/Capture.h"
#include "harness/Files.h"
#include "harness/Linux.h"
#include "harness/Report.h"
#include "kit/ServicesTables.h"

using namespace harness;

extern "C" EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ReportInit(SystemTable);
  ReportToConsole(false);
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  Report("stage loader");
  EFI_STATUS Status = OpenOwnVolume(ImageHandle);
  if (EFI_ERROR(Status)) Fatal("the loader's own volume cannot be opened: %r", Status);
  RunCapture(ImageHandle);
  Status = StartLinux(ImageHandle);
  Fatal("Linux did not start: %r", Status);
}
