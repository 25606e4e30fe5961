// Where the capture writes: a folder on the volume it was started from,
// named on its command line or else "capture" beside the image.
#pragma once

#include <Uefi.h>

namespace capture {

// Characters of a folder path, its NUL included.
inline constexpr UINTN kMaxFolderChars = 256;

// The folder from the image's own path on its volume ("\EFI\Tools\
// FerncliffCapture.efi"; null or empty when unknown: the volume's root)
// and its load options as the shell passes them, the command line in UCS-2
// with the program's name first: "FerncliffCapture.efi [FOLDER]". Load
// options that are not such text (a boot option's binary data) count as
// none. A FOLDER that begins with a backslash is taken from the volume's
// root, any other beside the image; slashes count as backslashes.
//
// EFI_SUCCESS with Folder set (no trailing backslash; "" for the root).
// EFI_INVALID_PARAMETER with *Why set for more than one folder, a folder on
// another volume ("fs1:"), "." or ".." parts, or a path of kMaxFolderChars
// or more.
EFI_STATUS CaptureFolder(CONST VOID *LoadOptions, UINT32 LoadOptionsSize, CONST CHAR16 *ImagePath,
                         CHAR16 (&Folder)[kMaxFolderChars], CONST CHAR8 **Why);

}  // namespace capture
