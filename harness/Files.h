// Files on the volume the harness (or the capture application) was started
// from.
#pragma once

#include <Uefi.h>

#include "harness/HarnessUefi.h"

namespace harness {

struct FileBytes {
  UINT8 *Data = nullptr;  // boot-services pool, NUL-terminated
  UINTN Size = 0;
};

// Opens the volume the harness image was loaded from.
EFI_STATUS OpenOwnVolume(EFI_HANDLE ImageHandle);
EFI_HANDLE OwnVolumeHandle();
// Reads a whole file of at most MaxSize bytes; EFI_BAD_BUFFER_SIZE when it
// is larger, the file system's status when it cannot be read.
EFI_STATUS ReadFile(CONST CHAR16 *Path, UINTN MaxSize, FileBytes *Out);
// The full device path of a file on the harness's volume (pool), or null.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(CONST CHAR16 *Path);
// The folders of a path that CreateFolder made, as the lengths of their
// prefixes of it, shortest first.
struct MadeFolders {
  static constexpr UINTN kMax = 32;
  UINTN Lengths[kMax] = {};
  UINTN Count = 0;
};

// Creates a folder and the folders above it that are missing; EFI_SUCCESS
// when it exists afterwards (*Made lists what this call made). Otherwise
// the file system's status, with *RefusedLength the length of the prefix of
// Path it refused, and the folders this call made removed again.
EFI_STATUS CreateFolder(CONST CHAR16 *Path, MadeFolders *Made, UINTN *RefusedLength);
// Removes the folders CreateFolder made for Path, deepest first; one that
// is not empty stays.
void RemoveFolders(CONST CHAR16 *Path, const MadeFolders &Made);
// Writes a whole file, replacing one of that name; the file system's
// status (EFI_END_OF_FILE when it took fewer bytes than given).
EFI_STATUS WriteFile(CONST CHAR16 *Path, CONST VOID *Data, UINTN Size);
// Deletes a file; the file system's status.
EFI_STATUS DeleteFile(CONST CHAR16 *Path);

}  // namespace harness
