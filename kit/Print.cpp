// Formatted ASCII printing. One formatting core serves the VA_LIST and the
// BASE_LIST front ends; only the way arguments are fetched differs.
//
// Choices beyond the header's contract:
// - An unknown conversion character (and "%%") is printed once, literally,
//   without padding and without consuming an argument: "%5q" prints "q".
// - A '%' at the very end of the format (possibly after flags, width or 'l')
//   prints nothing.
// - The '0' flag only affects numeric output (%d %u %x %X %p and a %r code
//   without a name); text (%a, %c, a %r name) is padded with spaces.
// - A negative '*' width means left-justified, as in C.
// - Widths saturate instead of overflowing; padding stops when the buffer is
//   full, so any width is safe.
#include "PrintLib.h"

namespace {

// Indexed by the low bits of an error code; 0, 29 and 30 have no name.
constexpr CONST CHAR8 *kErrorNames[] = {
    nullptr,                 // 0
    "Load Error",            // 1
    "Invalid Parameter",     // 2
    "Unsupported",           // 3
    "Bad Buffer Size",       // 4
    "Buffer Too Small",      // 5
    "Not Ready",             // 6
    "Device Error",          // 7
    "Write Protected",       // 8
    "Out of Resources",      // 9
    "Volume Corrupt",        // 10
    "Volume Full",           // 11
    "No Media",              // 12
    "Media changed",         // 13
    "Not Found",             // 14
    "Access Denied",         // 15
    "No Response",           // 16
    "No mapping",            // 17
    "Time out",              // 18
    "Not started",           // 19
    "Already started",       // 20
    "Aborted",               // 21
    "ICMP Error",            // 22
    "TFTP Error",            // 23
    "Protocol Error",        // 24
    "Incompatible Version",  // 25
    "Security Violation",    // 26
    "CRC Error",             // 27
    "End of Media",          // 28
    nullptr,                 // 29
    nullptr,                 // 30
    "End of File",           // 31
    "Invalid Language",      // 32
    "Compromised Data",      // 33
    "IP Address Conflict",   // 34
    "HTTP Error",            // 35
};

// Indexed by the warning code; code 0 is success.
constexpr CONST CHAR8 *kWarningNames[] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
    "Warning File System",       // 6
    "Warning Reset Required",    // 7
};

constexpr CONST CHAR8 kNullString[] = "<null string>";
constexpr CONST CHAR8 kLowerDigits[] = "0123456789abcdef";
constexpr CONST CHAR8 kUpperDigits[] = "0123456789ABCDEF";
constexpr UINTN kMaxWidth = ~(UINTN)0;

// Where arguments come from. The VA_LIST is copied so the core can advance it
// through a reference without the va_list-as-array pitfalls of some ABIs.
struct ArgSource {
  bool FromBaseList;
  VA_LIST Va;
  BASE_LIST Base;
};

UINTN ReadSlot(ArgSource &Args) {
  if (Args.Base == nullptr) {
    return 0;
  }
  return BASE_ARG(Args.Base, UINTN);
}

// An int-sized argument: from a BASE_LIST, the low 32 bits of its slot.
INT32 ReadInt32(ArgSource &Args) {
  if (Args.FromBaseList) {
    return (INT32)(UINT32)ReadSlot(Args);
  }
  return VA_ARG(Args.Va, int);
}

UINT64 ReadUint64(ArgSource &Args) {
  if (Args.FromBaseList) {
    return ReadSlot(Args);
  }
  return VA_ARG(Args.Va, UINT64);
}

UINTN ReadPointer(ArgSource &Args) {
  if (Args.FromBaseList) {
    return ReadSlot(Args);
  }
  return (UINTN)VA_ARG(Args.Va, CONST VOID *);
}

CONST CHAR8 *ReadString(ArgSource &Args) {
  if (Args.FromBaseList) {
    return (CONST CHAR8 *)ReadSlot(Args);
  }
  return VA_ARG(Args.Va, CONST CHAR8 *);
}

// Output that silently drops whatever does not fit before the NUL.
struct Sink {
  CHAR8 *Buffer;
  UINTN Capacity;  // characters that fit, the NUL excluded
  UINTN Count;

  bool Full() const { return Count >= Capacity; }

  void Put(CHAR8 Char) {
    if (Count < Capacity) {
      Buffer[Count++] = Char;
    }
  }

  // Bounded by the room left, so a huge count costs nothing.
  void Repeat(CHAR8 Char, UINTN Times) {
    UINTN Room = Capacity - Count;
    if (Times > Room) {
      Times = Room;
    }
    while (Times-- > 0) {
      Buffer[Count++] = Char;
    }
  }
};

struct FieldFormat {
  UINTN Width;
  bool LeftJustify;
  bool ZeroPad;
};

// Emits Sign (if not NUL) and Length characters of Body, padded to the width.
// Zeros go between the sign and the digits.
void EmitField(Sink &Out, const FieldFormat &Field, bool AllowZeroPad, CHAR8 Sign,
               CONST CHAR8 *Body, UINTN Length) {
  UINTN Used = Length + (Sign != '\0' ? 1 : 0);
  UINTN Pad = Field.Width > Used ? Field.Width - Used : 0;
  bool Zeros = AllowZeroPad && Field.ZeroPad && !Field.LeftJustify;
  if (!Field.LeftJustify && !Zeros) {
    Out.Repeat(' ', Pad);
  }
  if (Sign != '\0') {
    Out.Put(Sign);
  }
  if (Zeros) {
    Out.Repeat('0', Pad);
  }
  for (UINTN Index = 0; Index < Length && !Out.Full(); ++Index) {
    Out.Put(Body[Index]);
  }
  if (Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
}

// Digits of a 64-bit value, enough for base 10 and base 16.
struct DigitBuffer {
  CHAR8 Chars[20];
};

// Fills the buffer from its end and returns the index of the first digit.
UINTN ToDigits(UINT64 Value, UINT32 Radix, CONST CHAR8 *Digits, DigitBuffer &Buffer) {
  UINTN Start = sizeof(Buffer.Chars);
  do {
    Buffer.Chars[--Start] = Digits[Value % Radix];
    Value /= Radix;
  } while (Value != 0);
  return Start;
}

void EmitUnsigned(Sink &Out, const FieldFormat &Field, CHAR8 Sign, UINT64 Value, UINT32 Radix,
                  CONST CHAR8 *Digits) {
  DigitBuffer Buffer;
  UINTN Start = ToDigits(Value, Radix, Digits, Buffer);
  EmitField(Out, Field, true, Sign, &Buffer.Chars[Start], sizeof(Buffer.Chars) - Start);
}

// Pointers always show all 16 hex digits, as firmware logs do.
void EmitPointer(Sink &Out, const FieldFormat &Field, UINTN Value) {
  CHAR8 Chars[16];
  for (UINTN Index = 0; Index < sizeof(Chars); ++Index) {
    Chars[sizeof(Chars) - 1 - Index] = kUpperDigits[(Value >> (4 * Index)) & 0xF];
  }
  EmitField(Out, Field, true, '\0', Chars, sizeof(Chars));
}

void EmitText(Sink &Out, const FieldFormat &Field, CONST CHAR8 *Text) {
  if (Text == nullptr) {
    Text = kNullString;
  }
  // Padding only needs the length up to the width, so a long text is not
  // scanned beyond what the width can reach.
  UINTN Length = 0;
  while (Length < Field.Width && Text[Length] != '\0') {
    ++Length;
  }
  UINTN Pad = Field.Width - Length;
  if (!Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
  for (; *Text != '\0' && !Out.Full(); ++Text) {
    Out.Put(*Text);
  }
  if (Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
}

bool IsDigit(CHAR8 Char) { return Char >= '0' && Char <= '9'; }

UINTN FormatCore(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ArgSource &Args) {
  Sink Out{Buffer, BufferSize - 1, 0};
  CONST CHAR8 *Cursor = Format;
  while (*Cursor != '\0' && !Out.Full()) {
    if (*Cursor != '%') {
      Out.Put(*Cursor++);
      continue;
    }
    ++Cursor;

    FieldFormat Field{0, false, false};
    for (;; ++Cursor) {
      if (*Cursor == '0') {
        Field.ZeroPad = true;
      } else if (*Cursor == '-') {
        Field.LeftJustify = true;
      } else {
        break;
      }
    }
    if (*Cursor == '*') {
      ++Cursor;
      INT64 Width = ReadInt32(Args);
      if (Width < 0) {
        Field.LeftJustify = true;
        Width = -Width;
      }
      Field.Width = (UINTN)Width;
    } else {
      for (; IsDigit(*Cursor); ++Cursor) {
        UINTN Digit = (UINTN)(*Cursor - '0');
        Field.Width =
            Field.Width <= (kMaxWidth - Digit) / 10 ? Field.Width * 10 + Digit : kMaxWidth;
      }
    }
    bool Is64Bit = false;
    if (*Cursor == 'l') {
      Is64Bit = true;
      ++Cursor;
      if (*Cursor == 'l') {
        ++Cursor;
      }
    }

    CHAR8 Conversion = *Cursor;
    if (Conversion == '\0') {
      break;
    }
    ++Cursor;

    switch (Conversion) {
      case 'd': {
        INT64 Value = Is64Bit ? (INT64)ReadUint64(Args) : ReadInt32(Args);
        // Negating in unsigned arithmetic keeps the most negative value exact.
        UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
        EmitUnsigned(Out, Field, Value < 0 ? '-' : '\0', Magnitude, 10, kLowerDigits);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Value = Is64Bit ? ReadUint64(Args) : (UINT32)ReadInt32(Args);
        UINT32 Radix = Conversion == 'u' ? 10 : 16;
        EmitUnsigned(Out, Field, '\0', Value, Radix,
                     Conversion == 'X' ? kUpperDigits : kLowerDigits);
        break;
      }
      case 'p':
        EmitPointer(Out, Field, ReadPointer(Args));
        break;
      case 'c': {
        CHAR8 Char = (CHAR8)ReadInt32(Args);
        EmitField(Out, Field, false, '\0', &Char, 1);
        break;
      }
      case 'a':
        EmitText(Out, Field, ReadString(Args));
        break;
      case 'r': {
        EFI_STATUS Status = ReadUint64(Args);
        CONST CHAR8 *Name = EfiStatusName(Status);
        if (Name != nullptr) {
          EmitText(Out, Field, Name);
        } else {
          EmitUnsigned(Out, Field, '\0', Status, 16, kUpperDigits);
        }
        break;
      }
      default:
        // "%%" and unknown conversions: the character itself.
        Out.Put(Conversion);
        break;
    }
  }
  Buffer[Out.Count] = '\0';
  return Out.Count;
}

bool Usable(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format) {
  return Buffer != nullptr && BufferSize != 0 && Format != nullptr;
}

}  // namespace

CONST CHAR8 *EfiStatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~MAX_BIT;
    return Code < ARRAY_SIZE(kErrorNames) ? kErrorNames[Code] : nullptr;
  }
  return Status < ARRAY_SIZE(kWarningNames) ? kWarningNames[Status] : nullptr;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                   VA_LIST Marker) {
  if (!Usable(StartOfBuffer, BufferSize, FormatString)) {
    return 0;
  }
  ArgSource Args;
  Args.FromBaseList = false;
  Args.Base = nullptr;
  VA_COPY(Args.Va, Marker);
  UINTN Count = FormatCore(StartOfBuffer, BufferSize, FormatString, Args);
  VA_END(Args.Va);
  return Count;
}

UINTN AsciiBSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                   BASE_LIST Marker) {
  if (!Usable(StartOfBuffer, BufferSize, FormatString)) {
    return 0;
  }
  ArgSource Args;
  Args.FromBaseList = true;
  Args.Base = Marker;
  return FormatCore(StartOfBuffer, BufferSize, FormatString, Args);
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
