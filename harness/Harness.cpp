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
#include <Guids.h>
#include <Protocol/SerialIo.h>
#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include "harness/Files.h"
#include "harness/HarnessUefi.h"
#include "harness/PciPath.h"
#include "harness/Platform.h"
#include "harness/PlatformFile.h"
#include "harness/Report.h"
#include "kit/BaseLib.h"
#include "kit/BaseMemoryLib.h"
#include "kit/IoLib.h"
#include "kit/ServicesTables.h"

namespace {

using namespace harness;

constexpr CONST CHAR16 *kPlatformFile = u"\\ferncliff\\platform.bin";
constexpr CONST CHAR16 *kCommandLineFile = u"\\ferncliff\\cmdline.txt";
constexpr CONST CHAR16 *kDriverFile = u"\\FerncliffMeasurement.efi";
constexpr CONST CHAR16 *kKernelFile = u"\\vmlinuz";
constexpr UINTN kTraceCapacity = 0x3FFFF0;

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID *) {}

// The firmware makes a console of every serial port it finds; COM2 must
// carry the driver's text alone, so its terminal is taken away before
// anything else is printed. COM2 is the PNP0501 UART with UID 1.
EFI_STATUS QuietSecondUart() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count, &Handles);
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

// What the VM presents where a machine file describes the hardware; the
// host side compares it with the machine it adjusted for this VM.
void ReportVirtualMachine() {
  Report("vm strict-fifo-byte 0x%02x", CfgRead8(0, 0, 0, 0xFC));
  Report("vm boot-processor %u", (UINT32)((AsmReadMsr64(0x1B) >> 8) & 1));
  Report("vm superio 0x%02x 0x%02x", IoRead8(0x4E), IoRead8(0x4F));
  Report("vm uart 0x3f8 lsr 0x%02x 0x2f8 lsr 0x%02x", IoRead8(0x3F8 + 5), IoRead8(0x2F8 + 5));
  Report("vm config-window 0x%lx", ConfigWindowBase());
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, (VOID **)&Tcg2))) {
    EFI_TCG2_BOOT_SERVICE_CAPABILITY Capability = {};
    Capability.Size = sizeof(Capability);
    EFI_STATUS Status = Tcg2->GetCapability(Tcg2, &Capability);
    Report("vm tcg2 present capability %r size %u banks 0x%x active 0x%x tpm %u", Status,
           Capability.Size, Capability.HashAlgorithmBitmap, Capability.ActivePcrBanks,
           Capability.TPMPresentFlag);
  } else {
    Report("vm tcg2 absent");
  }
  VOID *Tcg = nullptr;
  Report("vm tcg12 %a", EFI_ERROR(gBS->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &Tcg))
                            ? "absent"
                            : "present");
}

EFI_STATUS StartLinux(EFI_HANDLE ImageHandle) {
  FileBytes CommandLine;
  EFI_STATUS Status = ReadFile(kCommandLineFile, 4096, &CommandLine);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(kKernelFile);
  if (!Path) return EFI_NOT_FOUND;
  EFI_HANDLE Kernel = nullptr;
  Status = gBS->LoadImage(FALSE, ImageHandle, Path, nullptr, 0, &Kernel);
  Report("linux loaded: %r", Status);
  if (EFI_ERROR(Status)) return Status;
  HARNESS_LOADED_IMAGE *Loaded = nullptr;
  Status = gBS->HandleProtocol(Kernel, &gHarnessLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  // The EFI stub reads its command line as UCS-2 from the load options.
  UINTN Length = 0;
  while (Length < CommandLine.Size && CommandLine.Data[Length] >= ' ') Length++;
  CHAR16 *Options = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, (Length + 1) * sizeof(CHAR16), (VOID **)&Options);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN i = 0; i < Length; i++) Options[i] = CommandLine.Data[i];
  Options[Length] = 0;
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = (UINT32)((Length + 1) * sizeof(CHAR16));
  Report("stage linux");
  return gBS->StartImage(Kernel, nullptr, nullptr);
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
  TracePath Path = FindTracePath();
  Report("trace-path present %u endpoint %u buses %u %u id 0x%08x", (UINT32)Path.present,
         (UINT32)Path.endpoint, Path.bridge_bus, Path.endpoint_bus, Path.endpoint_id);
  if (!Path.present) Fatal("no root port at 0:14.0 with a bridge below it");
  Status = DisconnectEndpoint(Path);
  Report("trace-endpoint disconnected: %r", Status);
  if (EFI_ERROR(Status))
    Fatal("the trace endpoint's firmware driver cannot be disconnected: %r", Status);
  ClearTracePath(Path);
  if (!RangeIsFree(kTraceMemoryBase, kTraceMemorySize, Why, sizeof(Why))) {
    RestoreTracePath(Path);
    Fatal("the trace memory 0x%lx is in use: %a", kTraceMemoryBase, Why);
  }
  if (Path.endpoint && !InitTraceWindow()) Fatal("the trace endpoint does not answer at 2:0.0");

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
                              &gEfiEndOfDxeEventGroupGuid, &EndOfDxe);
  if (EFI_ERROR(Status)) Fatal("no End-of-DXE event: %r", Status);
  Report("stage end-of-dxe");
  gBS->SignalEvent(EndOfDxe);
  gBS->CloseEvent(EndOfDxe);
  Report("end-of-dxe signalled");
  ReportToConsole(true);
  RestoreFirmwareProtocols();

  if (!MoveConfigWindow(FirmwareBase)) Fatal("the host bridge refused the window move back");
  Report("config-window restored 0x%lx", ConfigWindowBase());

  if (Path.endpoint) {
    UINT8 *Text = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kTraceCapacity, (VOID **)&Text))) {
      Fatal("no memory for the trace window's text");
    }
    INT64 Position = ReadTraceWindow(Text, kTraceCapacity);
    Report("trace-window position %ld", Position);
    if (Position > 0)
      ReportBytes("trace-text", Text,
                  (UINTN)(Position < (INT64)kTraceCapacity ? Position : kTraceCapacity));
  }
  ReportAdapterText();
  RestoreTracePath(Path);

  Status = StartLinux(ImageHandle);
  Fatal("Linux did not start: %r", Status);
}
