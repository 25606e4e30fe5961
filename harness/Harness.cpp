// The platform harness: a UEFI application that plays, on real firmware,
// the parts of a server the driver expects and the VM lacks. It lays one
// machine's records and protocols (from the platform file the host side
// wrote), gives the driver the configuration window and trace device path it
// expects, loads and starts the shipped driver image, signals End of DXE,
// reads back what only it can see (the trace window, the USB serial
// adapters), puts the VM back as the firmware left it and starts Linux with
// its command line. Test equipment: it is not shipped with the driver.
//
// Everything it learns goes out as "harness: ..." lines on COM4 (Report.h).
#include <Protocol/SerialIo.h>

#include "harness/Capture.h"
#include "harness/Files.h"
#include "harness/HarnessUefi.h"
#include "harness/Linux.h"
#include "harness/PciPath.h"
#include "harness/Platform.h"
#include "harness/PlatformFile.h"
#include "harness/Report.h"
#include "harness/Session.h"
#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"

namespace {

using namespace harness;

constexpr CONST CHAR16 *kPlatformFile = u"\\ferncliff\\platform.bin";
constexpr CONST CHAR16 *kDriverFile = u"\\FerncliffMeasurement.efi";

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID *) {}

// The firmware makes a console of every serial port it finds; COM2 must
// carry the driver's text alone, so its terminal is taken away before
// anything else is printed. COM2 is the PNP0501 UART with UID 1.
EFI_STATUS QuietSecondUart() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gHarnessSerialIoProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  Status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; i++) {
    UINT8 *Node = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[i], &gHarnessDevicePathProtocolGuid, (VOID **)&Node))) {
      continue;
    }
    bool Com2 = false;
    for (UINTN Guard = 0; Guard < 64 && Node[0] != HARNESS_END_DEVICE_PATH_TYPE; Guard++) {
      UINTN Length = Node[2] | (Node[3] << 8);
      if (Length < 4) break;
      UINT32 Hid, Uid;
      if (Node[0] == 0x02 && Node[1] == 0x01 && Length >= 12) {
        CopyMem(&Hid, Node + 4, 4);
        CopyMem(&Uid, Node + 8, 4);
        Com2 = Hid == 0x050141D0 && Uid == 1;
      }
      Node += Length;
    }
    if (Com2) {
      Status = gBS->DisconnectController(Handles[i], nullptr, nullptr);
      break;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HarnessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  EFI_STATUS Com2 = QuietSecondUart();
  ReportInit(SystemTable);
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  Report("stage firmware");
  Report("com2 console disconnected: %r", Com2);

  EFI_STATUS Status = OpenOwnVolume(ImageHandle);
  if (EFI_ERROR(Status)) Fatal("the harness's own volume cannot be opened: %r", Status);
  FileBytes Platform;
  Status = ReadFile(kPlatformFile, PLATFORM_FILE_MAX_SIZE, &Platform);
  if (EFI_ERROR(Status)) Fatal("\\ferncliff\\platform.bin cannot be read: %r", Status);

  ReportVirtualMachine();

  // The trace device's path and the memory the driver will use must be
  // nobody else's.
  CHAR8 Why[160];
  if (!RangeIsFree(kDriverConfigBase, kConfigWindowSize, Why, sizeof(Why))) {
    Fatal("the configuration window's new place 0x%lx is in use: %a", kDriverConfigBase, Why);
  }
  TracePath Path = PrepareTracePath(true);
  if (!Path.present) Fatal("no root port at 0:14.0 with a bridge below it");
  if (Path.endpoint && !ResetTraceWindow()) Fatal("the trace endpoint does not answer at 2:0.0");

  PlatformLayout Layout;
  if (!LayPlatform(Platform.Data, Platform.Size, &Layout)) Fatal("the machine cannot be laid out");

  // The host side starts COM2's capture here, with the firmware's console
  // gone from it.
  if (!AwaitHost("com2", 120)) Fatal("the host side did not answer");

  EFI_DEVICE_PATH_PROTOCOL *DriverPath = FileDevicePath(kDriverFile);
  EFI_HANDLE Driver = nullptr;
  Status = gBS->LoadImage(FALSE, ImageHandle, DriverPath, nullptr, 0, &Driver);
  Report("driver loaded: %r", Status);
  if (EFI_ERROR(Status)) Fatal("the driver image cannot be loaded: %r", Status);

  // From here until End of DXE has run, configuration space is where the
  // driver reaches it.
  UINT64 FirmwareBase = ConfigWindowBase();
  if (!MoveConfigWindow(kDriverConfigBase)) Fatal("the host bridge refused the window move");
  Report("config-window moved 0x%lx -> 0x%lx", FirmwareBase, kDriverConfigBase);
  if (!RefuseTcg2(Layout)) Fatal("the TCG2 protocol cannot be made to refuse");
  HideHobList(Layout);
  ReportToConsole(false);
  Report("stage driver");
  EFI_STATUS DriverStatus = gBS->StartImage(Driver, nullptr, nullptr);
  ShowHobList(Layout);
  Report("driver-status 0x%lx %r", DriverStatus, DriverStatus);

  EFI_EVENT EndOfDxe = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr,
                              &gHarnessEndOfDxeEventGroupGuid, &EndOfDxe);
  if (EFI_ERROR(Status)) Fatal("no End-of-DXE event: %r", Status);
  Report("stage end-of-dxe");
  gBS->SignalEvent(EndOfDxe);
  gBS->CloseEvent(EndOfDxe);
  Report("end-of-dxe signalled");
  ReportToConsole(true);
  RestoreFirmwareProtocols();

  if (!MoveConfigWindow(FirmwareBase)) Fatal("the host bridge refused the window move back");
  Report("config-window restored 0x%lx", ConfigWindowBase());
  RunCapture(ImageHandle);

  ReportDriverOutput(Path, Path.endpoint);

  Status = StartLinux(ImageHandle);
  Fatal("Linux did not start: %r", Status);
}
