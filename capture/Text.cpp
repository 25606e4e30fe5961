#include "capture/Text.h"

#include "kit/BaseLib.h"
#include "kit/PrintLib.h"

namespace capture {

EFI_STATUS OpenText(EFI_BOOT_SERVICES *BootServices, UINTN Capacity, TextBuffer *Text) {
  *Text = TextBuffer{};
  EFI_STATUS Status =
      BootServices->AllocatePool(EfiBootServicesData, Capacity, (VOID **)&Text->Data);
  if (EFI_ERROR(Status)) return Status;
  Text->Data[0] = 0;
  Text->Capacity = Capacity;
  return EFI_SUCCESS;
}

void CloseText(EFI_BOOT_SERVICES *BootServices, TextBuffer *Text) {
  if (Text->Data) BootServices->FreePool(Text->Data);
  *Text = TextBuffer{};
}

void AppendV(TextBuffer *Text, CONST CHAR8 *Format, VA_LIST Args) {
  if (!Text->Data || Text->Overflow) return;
  UINTN Room = Text->Capacity - Text->Length;
  UINTN Written = AsciiVSPrint(Text->Data + Text->Length, Room, Format, Args);
  // The print library stops one byte short of a full buffer: that is the
  // only sign that the text did not fit.
  if (Written + 1 >= Room) Text->Overflow = true;
  Text->Length += Written;
}

void Append(TextBuffer *Text, CONST CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  AppendV(Text, Format, Args);
  VA_END(Args);
}

}  // namespace capture
