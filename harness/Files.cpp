/*
 * Reads, writes and deletes files and folders on the volume an image was loaded from, and builds
 * device paths to its files. OpenOwnVolume has to succeed first: it stores the open root
 * directory, through which the file and folder functions go, and the device handle, from which
 * FileDevicePath starts. Without a root those functions answer EFI_NOT_READY, or do nothing in the
 * case of RemoveFolders.
 */
#include "harness/Files.h"

#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

constinit EFI_HANDLE mVolume = nullptr;
constinit HARNESS_FILE *mRoot = nullptr;

UINTN WideLength(CONST CHAR16 *Text) {
  UINTN n = 0;
  while (Text[n]) n++;
  return n;
}

// Size in bytes with the end node included, or 0 for a malformed path. Each node starts with type,
// subtype and a little-endian 16-bit length that counts this 4-byte header: bytes 0x2C 0x01 mean
// 300.
UINTN DevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CONST UINT8 *p = (CONST UINT8 *)Path;
  for (;;) {
    UINTN Length = p[2] | (p[3] << 8);
    if (p[0] == HARNESS_END_DEVICE_PATH_TYPE && p[1] == HARNESS_END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return (UINTN)(p - (CONST UINT8 *)Path) + Length;
    }
    if (Length < 4) return 0;  // malformed: refuse rather than loop
    p += Length;
  }
}

}  // namespace

EFI_STATUS OpenOwnVolume(EFI_HANDLE ImageHandle) {
  HARNESS_LOADED_IMAGE *Image = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gHarnessLoadedImageProtocolGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) return Status;
  HARNESS_SIMPLE_FILE_SYSTEM *FileSystem = nullptr;
  Status = gBS->HandleProtocol(Image->DeviceHandle, &gHarnessSimpleFileSystemProtocolGuid,
                               (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) return Status;
  Status = FileSystem->OpenVolume(FileSystem, &mRoot);
  // Set only once the root is open, so a failed call does not change the handle.
  if (!EFI_ERROR(Status)) mVolume = Image->DeviceHandle;
  return Status;
}

EFI_HANDLE OwnVolumeHandle() { return mVolume; }

EFI_STATUS ReadFile(CONST CHAR16 *Path, UINTN MaxSize, FileBytes *Out) {
  if (!mRoot) return EFI_NOT_READY;
  HARNESS_FILE *File = nullptr;
  EFI_STATUS Status = mRoot->Open(mRoot, &File, Path, HARNESS_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  // Has to hold the file's name as well as the fixed fields; GetInfo fails if the name is too long
  // for it.
  UINT8 InfoBuffer[512];
  UINTN InfoSize = sizeof(InfoBuffer);
  Status = File->GetInfo(File, &gHarnessFileInfoGuid, &InfoSize, InfoBuffer);
  UINT64 Size = ((HARNESS_FILE_INFO *)InfoBuffer)->FileSize;
  if (!EFI_ERROR(Status) && Size > MaxSize) Status = EFI_BAD_BUFFER_SIZE;
  UINT8 *Data = nullptr;
  // One byte more than the file, for the NUL stored below. From here on each step runs only if
  // those before it succeeded, so the file is closed in one place and the buffer freed in one.
  if (!EFI_ERROR(Status)) Status = gBS->AllocatePool(EfiBootServicesData, Size + 1, (VOID **)&Data);
  UINTN Read = Size;
  if (!EFI_ERROR(Status)) Status = File->Read(File, &Read, Data);
  if (!EFI_ERROR(Status) && Read != Size) Status = EFI_END_OF_FILE;
  File->Close(File);
  if (EFI_ERROR(Status)) {
    if (Data) gBS->FreePool(Data);
    return Status;
  }
  Data[Size] = 0;
  // Out is written only on success; the caller then owns the buffer and gives it back with
  // FreePool.
  Out->Data = Data;
  Out->Size = Size;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(CONST CHAR16 *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(mVolume, &gHarnessDevicePathProtocolGuid, (VOID **)&Device))) {
    return nullptr;
  }
  UINTN DeviceSize = DevicePathSize(Device);
  // Also catches the 0 of a malformed path, from which subtracting 4 would wrap around.
  if (DeviceSize < 4) return nullptr;
  UINTN Prefix = DeviceSize - 4;  // without its end node
  // Header, then the text with its NUL: the 21 characters of \FerncliffCapture.efi make 4 + 2 * 22
  // = 48 bytes.
  UINTN NodeSize = 4 + 2 * (WideLength(Path) + 1);
  UINT8 *Result = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Prefix + NodeSize + 4, (VOID **)&Result))) {
    return nullptr;
  }
  CopyMem(Result, Device, Prefix);
  UINT8 *Node = Result + Prefix;
  Node[0] = HARNESS_MEDIA_DEVICE_PATH;
  Node[1] = HARNESS_MEDIA_FILEPATH_DP;
  Node[2] = (UINT8)NodeSize;
  Node[3] = (UINT8)(NodeSize >> 8);
  CopyMem(Node + 4, Path, NodeSize - 4);
  UINT8 *End = Node + NodeSize;
  End[0] = HARNESS_END_DEVICE_PATH_TYPE;
  End[1] = HARNESS_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Result;
}

namespace {

// Counts the terminating NUL, so the longest path CreateFolder takes is 259 characters.
constexpr UINTN kMaxPathChars = 260;

// Opens Path[0..Length) as a folder: an existing one, or else a new one;
// *Created says which.
EFI_STATUS OpenFolder(CONST CHAR16 *Path, UINTN Length, bool *Created) {
  CHAR16 Prefix[kMaxPathChars];
  CopyMem(Prefix, Path, Length * sizeof(CHAR16));
  Prefix[Length] = 0;
  HARNESS_FILE *Folder = nullptr;
  *Created = false;
  EFI_STATUS Status =
      mRoot->Open(mRoot, &Folder, Prefix, HARNESS_FILE_MODE_READ | HARNESS_FILE_MODE_WRITE, 0);
  // Only a missing folder is created; any other error goes back to the caller as it is.
  if (Status == EFI_NOT_FOUND) {
    Status =
        mRoot->Open(mRoot, &Folder, Prefix,
                    HARNESS_FILE_MODE_READ | HARNESS_FILE_MODE_WRITE | HARNESS_FILE_MODE_CREATE,
                    HARNESS_FILE_DIRECTORY);
    *Created = !EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) return Status;
  Folder->Close(Folder);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CreateFolder(CONST CHAR16 *Path, MadeFolders *Made, UINTN *RefusedLength) {
  *Made = MadeFolders{};
  *RefusedLength = 0;
  if (!mRoot) return EFI_NOT_READY;
  UINTN Length = WideLength(Path);
  if (Length >= kMaxPathChars) return EFI_INVALID_PARAMETER;
  // Each folder on the way, from the root down.
  for (UINTN End = 1; End <= Length; End++) {
    // Stops at each backslash after the first character and at the end of the path: \a\b is opened
    // as \a (End 2) and then as \a\b (End 4).
    if (End < Length && Path[End] != u'\\') continue;
    bool Created = false;
    EFI_STATUS Status =
        Made->Count == MadeFolders::kMax ? EFI_INVALID_PARAMETER : OpenFolder(Path, End, &Created);
    if (EFI_ERROR(Status)) {
      *RefusedLength = End;
      // Must come before the list is cleared, as it is what says which folders to remove.
      RemoveFolders(Path, *Made);
      *Made = MadeFolders{};
      return Status;
    }
    if (Created) Made->Lengths[Made->Count++] = End;
  }
  return EFI_SUCCESS;
}

void RemoveFolders(CONST CHAR16 *Path, const MadeFolders &Made) {
  if (!mRoot) return;
  // Tests before it decrements, so a count of 3 visits 2, 1, 0 and the unsigned index never wraps
  // inside the loop.
  for (UINTN i = Made.Count; i-- > 0;) {
    CHAR16 Prefix[kMaxPathChars];
    CopyMem(Prefix, Path, Made.Lengths[i] * sizeof(CHAR16));
    Prefix[Made.Lengths[i]] = 0;
    DeleteFile(Prefix);
  }
}

EFI_STATUS DeleteFile(CONST CHAR16 *Path) {
  if (!mRoot) return EFI_NOT_READY;
  HARNESS_FILE *File = nullptr;
  EFI_STATUS Status =
      mRoot->Open(mRoot, &File, Path, HARNESS_FILE_MODE_READ | HARNESS_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) return Status;
  // Delete closes the handle whatever it answers.
  return File->Delete(File);
}

EFI_STATUS WriteFile(CONST CHAR16 *Path, CONST VOID *Data, UINTN Size) {
  if (!mRoot) return EFI_NOT_READY;
  HARNESS_FILE *File = nullptr;
  // An older file of that name goes first, so none of its bytes are left
  // behind a shorter new one.
  if (!EFI_ERROR(
          mRoot->Open(mRoot, &File, Path, HARNESS_FILE_MODE_READ | HARNESS_FILE_MODE_WRITE, 0))) {
    // This closes the old handle too, which leaves File free for the next Open.
    File->Delete(File);
  }
  EFI_STATUS Status =
      mRoot->Open(mRoot, &File, Path,
                  HARNESS_FILE_MODE_READ | HARNESS_FILE_MODE_WRITE | HARNESS_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) return Status;
  UINTN Written = Size;
  Status = File->Write(File, &Written, Data);
  if (!EFI_ERROR(Status) && Written != Size) Status = EFI_END_OF_FILE;
  // Closed whatever Write answered; an error from the write takes precedence over one from the
  // close.
  EFI_STATUS Closed = File->Close(File);
  return EFI_ERROR(Status) ? Status : Closed;
}

}  // namespace harness
