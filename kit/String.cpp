// ASCII string helpers of the kit.
#include "BaseLib.h"

// PcdMaximumAsciiStringLength is 0 (no limit), so no length cap is applied.
// Null pointers yield 0 because the kit has no assertion support yet.
UINTN AsciiStrLen(CONST CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (String[Length] != '\0') {
    ++Length;
  }
  return Length;
}

UINTN AsciiStrSize(CONST CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  return AsciiStrLen(String) + 1;
}
