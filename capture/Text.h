// Text of the capture's report and machine file: formatted appends into a
// pool buffer of fixed capacity, an overflow remembered rather than written
// past.
#pragma once

#include <Uefi.h>

namespace capture {

struct TextBuffer {
  CHAR8 *Data = nullptr;  // NUL-terminated
  UINTN Length = 0;
  UINTN Capacity = 0;
  bool Overflow = false;  // an append did not fit; the text is cut
};

// Takes Capacity bytes of boot-services pool; the allocation's status.
EFI_STATUS OpenText(EFI_BOOT_SERVICES *BootServices, UINTN Capacity, TextBuffer *Text);
void CloseText(EFI_BOOT_SERVICES *BootServices, TextBuffer *Text);
// Appends formatted text (the kit's print conversions).
void Append(TextBuffer *Text, CONST CHAR8 *Format, ...);
void AppendV(TextBuffer *Text, CONST CHAR8 *Format, VA_LIST Args);

}  // namespace capture
