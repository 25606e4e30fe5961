// FerncliffCapture.efi: a UEFI application, run from the shell (or started
// by the platform harness), that reads what the measurement driver would
// read on this platform and writes it as a machine file with the raw
// records it names, for ferncliff-sim and ferncliff-qemu to boot.
//
//   FerncliffCapture.efi [FOLDER]
//
// writes FOLDER (default: "capture" beside the application) on the volume
// it was started from: machine.json, the record files, and capture.txt with
// what it said on the console.
#include "capture/Capture.h"
#include "capture/Folder.h"
#include "capture/Text.h"
#include "harness/Files.h"
#include "harness/HarnessUefi.h"
#include "kit/PrintLib.h"
#include "kit/ServicesTables.h"

namespace {

using namespace capture;

constexpr UINTN kReportCapacity = 32 * 1024;
constexpr UINTN kMachineFileCapacity = 16 * 1024;

struct Console {
  EFI_SYSTEM_TABLE *SystemTable;
  TextBuffer Report;
};

// One line to the screen and to the report.
void SayLine(VOID *Context, CONST CHAR8 *Line) {
  Console *C = (Console *)Context;
  if (C->SystemTable->ConOut) {
    CHAR16 Wide[300];
    UINTN n = 0;
    for (CONST CHAR8 *p = Line; *p && n < 296; p++) Wide[n++] = (CHAR16)(UINT8)*p;
    Wide[n++] = u'\r';
    Wide[n++] = u'\n';
    Wide[n] = 0;
    ((HARNESS_TEXT_OUTPUT *)C->SystemTable->ConOut)->OutputString(C->SystemTable->ConOut, Wide);
  }
  Append(&C->Report, "%a\n", Line);
}

void Say(Console *C, CONST CHAR8 *Format, ...) {
  CHAR8 Line[256];
  VA_LIST Args;
  VA_START(Args, Format);
  AsciiVSPrint(Line, sizeof(Line), Format, Args);
  VA_END(Args);
  SayLine(C, Line);
}

// The image's path on its volume: the file path nodes of its device path,
// joined. Empty when it has none.
void ImagePath(CONST HARNESS_LOADED_IMAGE *Image, CHAR16 (&Out)[kMaxFolderChars]) {
  UINTN At = 0;
  Out[0] = 0;
  CONST UINT8 *Node = (CONST UINT8 *)Image->FilePath;
  for (UINTN Guard = 0; Node && Guard < 64 && Node[0] != HARNESS_END_DEVICE_PATH_TYPE; Guard++) {
    UINTN Length = Node[2] | (Node[3] << 8);
    if (Length < 4) break;
    if (Node[0] == HARNESS_MEDIA_DEVICE_PATH && Node[1] == HARNESS_MEDIA_FILEPATH_DP) {
      CONST CHAR16 *Name = (CONST CHAR16 *)(Node + 4);
      for (UINTN i = 0; i < (Length - 4) / 2 && Name[i] && At + 1 < kMaxFolderChars; i++) {
        Out[At++] = Name[i];
      }
      Out[At] = 0;
    }
    Node += Length;
  }
}

// FOLDER\NAME as a file path.
void Join(CONST CHAR16 *Folder, CONST CHAR8 *Name, CHAR16 (&Out)[kMaxFolderChars + 32]) {
  UINTN At = 0;
  for (; Folder[At] && At < kMaxFolderChars; At++) Out[At] = Folder[At];
  Out[At++] = u'\\';
  for (CONST CHAR8 *p = Name; *p && At + 1 < kMaxFolderChars + 32; p++) Out[At++] = (CHAR16)*p;
  Out[At] = 0;
}

// The folder as text for the console.
void Narrow(CONST CHAR16 *Wide, CHAR8 (&Out)[kMaxFolderChars]) {
  UINTN n = 0;
  for (; Wide[n] && n + 1 < kMaxFolderChars; n++) Out[n] = Wide[n] < 0x80 ? (CHAR8)Wide[n] : '?';
  Out[n] = 0;
}

EFI_STATUS WriteOne(Console *C, CONST CHAR16 *Folder, CONST CHAR8 *Name, CONST VOID *Data,
                    UINTN Size) {
  CHAR16 Path[kMaxFolderChars + 32];
  Join(Folder, Name, Path);
  EFI_STATUS Status = harness::WriteFile(Path, Data, Size);
  if (EFI_ERROR(Status)) Say(C, "%a could not be written: %r", Name, Status);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CaptureEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  Console C{SystemTable, {}};
  OpenText(gBS, kReportCapacity, &C.Report);

  HARNESS_LOADED_IMAGE *Image = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gHarnessLoadedImageProtocolGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) {
    Say(&C, "FerncliffCapture: the application's own image is not known: %r", Status);
    return Status;
  }
  CHAR16 Path[kMaxFolderChars];
  ImagePath(Image, Path);
  CHAR16 Folder[kMaxFolderChars];
  CONST CHAR8 *Why = "";
  Status = CaptureFolder(Image->LoadOptions, Image->LoadOptionsSize, Path, Folder, &Why);
  if (EFI_ERROR(Status)) {
    Say(&C, "FerncliffCapture: %a", Why);
    Say(&C, "usage: FerncliffCapture.efi [FOLDER] (default: \"capture\" beside the application)");
    return Status;
  }
  Status = harness::OpenOwnVolume(ImageHandle);
  if (EFI_ERROR(Status)) {
    Say(&C, "FerncliffCapture: the volume it was started from cannot be opened: %r", Status);
    return Status;
  }

  Platform Captured;
  Status = CapturePlatform(SystemTable, &Captured, SayLine, &C);
  if (EFI_ERROR(Status)) Say(&C, "the capture is incomplete: %r", Status);

  TextBuffer Json;
  EFI_STATUS Written = OpenText(gBS, kMachineFileCapacity, &Json);
  if (!EFI_ERROR(Written)) {
    WriteMachineFile(Captured, &Json);
    if (Json.Overflow) Written = EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(Written)) Say(&C, "the machine file cannot be composed: %r", Written);
  CHAR8 Shown[kMaxFolderChars];
  Narrow(Folder, Shown);
  CONST CHAR8 *Where = Shown[0] ? Shown : "\\";
  harness::MadeFolders Made;
  UINTN RefusedLength = 0;
  if (!EFI_ERROR(Written)) {
    Written = harness::CreateFolder(Folder, &Made, &RefusedLength);
    if (EFI_ERROR(Written)) {
      CHAR8 Refused[kMaxFolderChars];
      Narrow(Folder, Refused);
      if (RefusedLength < kMaxFolderChars) Refused[RefusedLength] = 0;
      Say(&C,
          "the folder %a cannot be made: the volume's file system refuses %a (%r); nothing was "
          "left on the volume",
          Where, RefusedLength ? Refused : Where, Written);
    }
  }
  if (!EFI_ERROR(Written)) {
    // What this run writes, so that a failure takes all of it back.
    CONST CHAR8 *WrittenNames[kMaxOutputFiles + 1];
    UINTN WrittenCount = 0;
    OutputFile Files[kMaxOutputFiles];
    UINTN Count = RecordFiles(Captured, Files);
    for (UINTN i = 0; i <= Count && !EFI_ERROR(Written); i++) {
      OutputFile File =
          i < Count ? Files[i] : OutputFile{kMachineFile, (CONST UINT8 *)Json.Data, Json.Length};
      Written = WriteOne(&C, Folder, File.Name, File.Data, File.Size);
      WrittenNames[WrittenCount++] = File.Name;
    }
    if (!EFI_ERROR(Written)) {
      Say(&C, "wrote %a\\%a and %lu record files; capture.txt has this report", Shown, kMachineFile,
          (UINT64)Count);
      WriteOne(&C, Folder, kReportFile, C.Report.Data, C.Report.Length);
    } else {
      for (UINTN i = 0; i < WrittenCount; i++) {
        CHAR16 Path[kMaxFolderChars + 32];
        Join(Folder, WrittenNames[i], Path);
        harness::DeleteFile(Path);
      }
      harness::RemoveFolders(Folder, Made);
      Say(&C, "the files this run wrote in %a and the folders it made were removed", Where);
    }
  }
  CloseText(gBS, &Json);
  FreePlatform(gBS, &Captured);
  CloseText(gBS, &C.Report);
  return EFI_ERROR(Written) ? Written : Status;
}
