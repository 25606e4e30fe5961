// The platform harness as a DXE driver in the firmware's own DXE volume: the
// flavour of the native run, in which the firmware dispatches the shipped
// driver and the platform's boot manager signals End of DXE. Dispatched
// before the driver (whose dependency expression waits for the protocols
// this lays), it lays the machine from the records file beside it in the
// volume and then only watches and puts back:
//
//   - when the firmware loads the driver's file, the HOB list leaves the
//     configuration table if the machine has none listed (back when the
//     next image loads, or at End of DXE), and what the driver takes of the
//     firmware (handles, memory) is watched (DriverWatch.h);
//   - at End of DXE, before every handler of the platform's drivers (at a
//     higher TPL), the trace device's path loses the buses the firmware's
//     enumeration gave it, so the driver opens the path itself as it did
//     while it was dispatched;
//   - after every End-of-DXE handler of the notification level the driver
//     uses (an event signalled from the first handler runs behind them), it
//     reads the trace window and the adapters, puts the firmware's PCD and
//     TCG2 interfaces and the trace path back, and lets the host side take
//     COM2's capture before the boot manager connects its consoles.
//
// Linux is started later from the disk by the loader (Loader.cpp).

#include "harness/DriverWatch.h"
#include "harness/HarnessUefi.h"
#include "harness/PciPath.h"
#include "harness/Platform.h"
#include "harness/PlatformFile.h"
#include "harness/Report.h"
#include "harness/Session.h"
#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"

namespace {

using namespace harness;

// The driver's documented file name in a firmware volume.
constexpr EFI_GUID kDriverFileGuid = {
    0xB84E231E, 0x630E, 0x44BE, {0x90, 0xA6, 0xB6, 0xEF, 0x0E, 0xE0, 0x05, 0x72}};
constexpr EFI_GUID kPlatformFileGuid = PLATFORM_FILE_FFS_GUID;

constinit PlatformLayout mLayout = {};
constinit bool mTraceWindow = false;
constinit VOID *mImageRegistration = nullptr;
constinit EFI_HANDLE mDriverImage = nullptr;
constinit bool mHobListHidden = false;
constinit bool mDriverReported = false;
constinit EFI_EVENT mAfterEndOfDxe = nullptr;
constinit TracePath mPath = {};

// The file a loaded image came from, when it came from a firmware volume.
bool ImageFileName(EFI_HANDLE Image, EFI_GUID *Name) {
  HARNESS_LOADED_IMAGE *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Image, &gHarnessLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      !Loaded->FilePath) {
    return false;
  }
  CONST UINT8 *Node = (CONST UINT8 *)Loaded->FilePath;
  for (UINTN Guard = 0; Guard < 64 && Node[0] != HARNESS_END_DEVICE_PATH_TYPE; Guard++) {
    UINTN Length = Node[2] | (Node[3] << 8);
    if (Length < 4) return false;
    if (Node[0] == HARNESS_MEDIA_DEVICE_PATH && Node[1] == HARNESS_MEDIA_PIWG_FW_FILE_DP &&
        Length >= 4 + sizeof(EFI_GUID)) {
      CopyMem(Name, Node + 4, sizeof(EFI_GUID));
      return true;
    }
    Node += Length;
  }
  return false;
}

// Once the driver's entry point is over: the HOB list back, and whether the
// firmware kept the image (its entry point succeeded) or unloaded it.
void DriverStarted() {
  if (mHobListHidden) {
    ShowHobList(mLayout);
    mHobListHidden = false;
  }
  if (mDriverImage && !mDriverReported) {
    VOID *Loaded = nullptr;
    bool Resident =
        !EFI_ERROR(gBS->HandleProtocol(mDriverImage, &gHarnessLoadedImageProtocolGuid, &Loaded));
    Report("driver-resident %u", (UINT32)Resident);
    mDriverReported = true;
    // An unloaded image's pages go to the next one; calls from there are
    // not the driver's.
    if (!Resident) ReportDriverHoldings();
  }
}

VOID EFIAPI OnImageLoaded(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Image = nullptr;
    UINTN Size = sizeof(Image);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, mImageRegistration, &Size, &Image)))
      return;
    EFI_GUID Name;
    HARNESS_LOADED_IMAGE *Loaded = nullptr;
    if (ImageFileName(Image, &Name) && CompareGuid(&Name, &kDriverFileGuid) &&
        !EFI_ERROR(
            gBS->HandleProtocol(Image, &gHarnessLoadedImageProtocolGuid, (VOID **)&Loaded))) {
      // The dispatcher starts the image as soon as it is loaded.
      mDriverImage = Image;
      // What the driver's constructors will find while it is dispatched.
      ReportSmmBase2("smm-base2-at-dispatch");
      WatchDriver(Image, (UINT64)Loaded->ImageBase, Loaded->ImageSize);
      if (mLayout.hob_list_unlisted) {
        HideHobList(mLayout);
        mHobListHidden = true;
      }
      Report("stage driver");
    } else if (mDriverImage) {
      DriverStarted();
    }
  }
}

VOID EFIAPI AfterEndOfDxe(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  Report("stage end-of-dxe-done");
  if (mDriverImage) ReportDriverHoldings();
  ReportVirtualMachine();
  RestoreFirmwareProtocols();
  ReportDriverOutput(mPath, mTraceWindow);
  // COM2 has carried the driver's text alone up to here; the boot manager
  // makes it a console next.
  if (!AwaitHost("com2-done", 120)) Fatal("the host side did not answer");
}

VOID EFIAPI BeforeEndOfDxe(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  Report("stage end-of-dxe");
  DriverStarted();
  if (!mDriverImage) Report("driver-dispatched 0");
  Report("vm console-out-handle %u", (UINT32)(gST->ConsoleOutHandle != nullptr));
  // No driver is connected to the endpoint this early; disconnecting is not
  // allowed at this TPL anyway.
  mPath = PrepareTracePath(false);
  gBS->SignalEvent(mAfterEndOfDxe);
}

EFI_STATUS ReadPlatformFile(EFI_HANDLE ImageHandle, UINT8 **Data, UINTN *Size) {
  HARNESS_LOADED_IMAGE *Image = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gHarnessLoadedImageProtocolGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) return Status;
  HARNESS_FIRMWARE_VOLUME2 *Volume = nullptr;
  Status = gBS->HandleProtocol(Image->DeviceHandle, &gHarnessFirmwareVolume2ProtocolGuid,
                               (VOID **)&Volume);
  if (EFI_ERROR(Status)) return Status;
  VOID *Buffer = nullptr;
  UINT32 Authentication = 0;
  *Size = 0;
  Status = Volume->ReadSection(Volume, &kPlatformFileGuid, HARNESS_SECTION_RAW, 0, &Buffer, Size,
                               &Authentication);
  if (EFI_ERROR(Status)) return Status;
  if (*Size > PLATFORM_FILE_MAX_SIZE) return EFI_BAD_BUFFER_SIZE;
  *Data = (UINT8 *)Buffer;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HarnessDxeEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ReportInit(SystemTable);
  // No console exists yet; COM1 carries the firmware's and the driver's
  // text only.
  ReportToConsole(false);
  Report("stage harness");
  Report("vm console-out-handle-at-dispatch %u",
         (UINT32)(SystemTable->ConsoleOutHandle != nullptr));

  UINT8 *Platform = nullptr;
  UINTN PlatformSize = 0;
  EFI_STATUS Status = ReadPlatformFile(ImageHandle, &Platform, &PlatformSize);
  if (EFI_ERROR(Status))
    Fatal("the machine's records file cannot be read from the volume: %r", Status);
  Report("platform-file %u bytes", (UINT32)PlatformSize);

  // The firmware has not enumerated PCI yet: the path is as the driver
  // expects it, and the window is opened here only to give it a header.
  TracePath Path = PrepareTracePath(false);
  mTraceWindow = ResetTraceWindow();
  Report("trace-window reset %u", (UINT32)mTraceWindow);
  RestoreTracePath(Path);

  if (!LayPlatform(Platform, PlatformSize, &mLayout)) Fatal("the machine cannot be laid out");
  if (!RefuseTcg2(mLayout)) Fatal("the TCG2 protocol cannot be made to refuse");

  EFI_EVENT Loaded = nullptr;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnImageLoaded, nullptr, &Loaded);
  if (!EFI_ERROR(Status)) {
    Status =
        gBS->RegisterProtocolNotify(&gHarnessLoadedImageProtocolGuid, Loaded, &mImageRegistration);
  }
  if (EFI_ERROR(Status)) Fatal("no notification of loaded images: %r", Status);
  Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterEndOfDxe, nullptr, &mAfterEndOfDxe);
  EFI_EVENT Before = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, BeforeEndOfDxe, nullptr,
                                &gHarnessEndOfDxeEventGroupGuid, &Before);
  }
  if (EFI_ERROR(Status)) Fatal("no End-of-DXE events: %r", Status);
#ifdef FERNCLIFF_HARNESS_PLANTED_DOUBLE_FREE
  // Only in the planted variant (build/image/planted/), for the test that
  // the checks catch what a debug firmware's core says of a misuse: a pool
  // freed twice.
  VOID *Pool = nullptr;
  if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, 64, &Pool))) {
    Report("planted double-free 0x%lx", (UINT64)Pool);
    gBS->FreePool(Pool);
    gBS->FreePool(Pool);
  }
#endif
  Report("stage harness-ready");
  return EFI_SUCCESS;
}
