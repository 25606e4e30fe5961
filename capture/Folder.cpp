/*
 * Turns the shell's command line and the image's own path into one normalized folder path. The
 * options are first checked for being text, then split into words that point into the caller's
 * buffer, and the second word or the default name is chosen. That choice, after the image's folder
 * unless it starts at the root, is rebuilt part by part in the output, so separators come out as
 * single backslashes. On failure the output may hold a partial path.
 */
#include "capture/Folder.h"

namespace capture {
namespace {

constexpr CHAR16 kDefaultFolder[] = u"capture";
constexpr UINTN kMaxWords = 3;

bool Blank(CHAR16 c) { return c == u' ' || c == u'\t'; }

struct Word {
  CONST CHAR16 *Start;
  UINTN Length;
};

// Splits the command line into words; a word may be quoted. The count, or
// kMaxWords + 1 when there are more.
UINTN Split(CONST CHAR16 *Text, UINTN Length, Word (&Words)[kMaxWords]) {
  UINTN Count = 0, i = 0;
  for (;;) {
    while (i < Length && Blank(Text[i])) i++;
    if (i == Length) return Count;
    if (Count == kMaxWords) return kMaxWords + 1;
    bool Quoted = Text[i] == u'"';
    if (Quoted) i++;
    UINTN Start = i;
    while (i < Length && (Quoted ? Text[i] != u'"' : !Blank(Text[i]))) i++;
    // An unclosed quote runs to the end of the text, and a pair of quotes with nothing between
    // them yields a word of length zero.
    Words[Count++] = {Text + Start, i - Start};
    if (Quoted && i < Length) i++;
  }
}

// Appends Text[0..Length) as path parts, each after one backslash, to
// Out[*At..); false when a part is "." or ".." or Out is full.
bool AppendParts(CONST CHAR16 *Text, UINTN Length, CHAR16 (&Out)[kMaxFolderChars], UINTN *At,
                 CONST CHAR8 **Why) {
  UINTN i = 0;
  for (;;) {
    while (i < Length && (Text[i] == u'\\' || Text[i] == u'/')) i++;
    if (i == Length) return true;
    UINTN Start = i;
    while (i < Length && Text[i] != u'\\' && Text[i] != u'/') i++;
    UINTN Part = i - Start;
    if ((Part == 1 && Text[Start] == u'.') ||
        (Part == 2 && Text[Start] == u'.' && Text[Start + 1] == u'.')) {
      *Why = "the folder may not contain \".\" or \"..\"";
      return false;
    }
    // The one counts the backslash, and equality fails because the NUL needs the last place: at
    // most 255 characters fit.
    if (*At + 1 + Part >= kMaxFolderChars) {
      *Why = "the folder's path is too long";
      return false;
    }
    Out[(*At)++] = u'\\';
    for (UINTN k = 0; k < Part; k++) Out[(*At)++] = Text[Start + k];
    Out[*At] = 0;
  }
}

}  // namespace

EFI_STATUS CaptureFolder(CONST VOID *LoadOptions, UINT32 LoadOptionsSize, CONST CHAR16 *ImagePath,
                         CHAR16 (&Folder)[kMaxFolderChars], CONST CHAR8 **Why) {
  Folder[0] = 0;
  *Why = "";

  // The command line, when the options are one.
  CONST CHAR16 *Text = (CONST CHAR16 *)LoadOptions;
  UINTN Length = 0;
  if (Text && LoadOptionsSize % sizeof(CHAR16) == 0) {
    UINTN Limit = LoadOptionsSize / sizeof(CHAR16);
    while (Length < Limit && Text[Length] != 0) Length++;
    for (UINTN i = 0; i < Length; i++) {
      // A control character marks the options as binary; zeroing Length also ends the loop, and
      // the default folder is used.
      if (Text[i] < u' ' && !Blank(Text[i])) Length = 0;
    }
  }
  Word Words[kMaxWords];
  UINTN Count = Length ? Split(Text, Length, Words) : 0;
  if (Count > 2) {
    *Why = "one folder at most: FerncliffCapture.efi [FOLDER]";
    return EFI_INVALID_PARAMETER;
  }
  Word Given = Count == 2 ? Words[1] : Word{kDefaultFolder, sizeof(kDefaultFolder) / 2 - 1};
  for (UINTN i = 0; i < Given.Length; i++) {
    if (Given.Start[i] == u':') {
      *Why = "the folder must be on the volume the capture was started from (no \"fsN:\")";
      return EFI_INVALID_PARAMETER;
    }
  }
  // Must come before Start[0] is read below, since an empty word may point just past the text.
  if (Given.Length == 0) {
    *Why = "the folder's name is empty";
    return EFI_INVALID_PARAMETER;
  }

  UINTN At = 0;
  bool FromRoot = Given.Start[0] == u'\\' || Given.Start[0] == u'/';
  if (!FromRoot && ImagePath) {
    // The image's folder: its path without the last part.
    UINTN Last = 0, n = 0;
    for (; ImagePath[n]; n++) {
      if (ImagePath[n] == u'\\' || ImagePath[n] == u'/') Last = n;
    }
    // For "\EFI\Tools\X.efi" Last is 10, so "\EFI\Tools" is kept; without a separator it is 0 and
    // nothing is added.
    if (!AppendParts(ImagePath, Last, Folder, &At, Why)) return EFI_INVALID_PARAMETER;
  }
  if (!AppendParts(Given.Start, Given.Length, Folder, &At, Why)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace capture
