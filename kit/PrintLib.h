// Formatted printing into ASCII buffers, in the firmware print convention.
//
// Conversions: %a (ASCII string), %c (character), %d (signed decimal),
// %u (unsigned decimal), %x / %X (hexadecimal, lower / upper case), %p
// (pointer, as hexadecimal), %r (EFI_STATUS by its standard name, or its
// value in hexadecimal when it has none) and %%. Flags '0' (pad with zeros)
// and '-' (left-justify), a decimal width or '*', and 'l' / 'll' for 64-bit
// integer arguments. Without 'l', integer arguments are 32-bit.
//
// Every function stores a terminating NUL inside the buffer, never writes
// past BufferSize bytes, and returns the number of characters written, NUL
// not counted. A BufferSize of 0 or a null buffer writes nothing and returns
// 0. A 256-byte buffer holds at most 255 characters.
#pragma once

#include <Base.h>

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                   VA_LIST Marker);
// Formats from a BASE_LIST: each argument occupies one UINTN slot.
UINTN AsciiBSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                   BASE_LIST Marker);

// The standard name of an EFI_STATUS ("Success", "Not Found", ...), or null
// when the code has none.
CONST CHAR8 *EfiStatusName(EFI_STATUS Status);
