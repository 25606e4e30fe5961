/*
 * Loads the kernel from the volume, gives it the first line of the command line file as load
 * options and starts it. The options must be attached between LoadImage and StartImage, because
 * the loaded image protocol exists only once the image is loaded and the kernel reads it as soon
 * as it runs.
 */
#include "harness/Linux.h"

#include "harness/Files.h"
#include "harness/HarnessUefi.h"
#include "harness/Report.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

constexpr CONST CHAR16 *kCommandLineFile = u"\\ferncliff\\cmdline.txt";
constexpr CONST CHAR16 *kKernelFile = u"\\vmlinuz";

}  // namespace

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
  // The copy stops at the first byte below a space, so a trailing newline is dropped: "quiet\n"
  // gives a Length of 5 and, with the terminator, 12 bytes of options.
  Status = gBS->AllocatePool(EfiLoaderData, (Length + 1) * sizeof(CHAR16), (VOID **)&Options);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN i = 0; i < Length; i++) Options[i] = CommandLine.Data[i];
  Options[Length] = 0;
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = (UINT32)((Length + 1) * sizeof(CHAR16));
  Report("stage linux");
  return gBS->StartImage(Kernel, nullptr, nullptr);
}

}  // namespace harness
