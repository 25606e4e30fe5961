#include "eventlog/Text.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "eventlog/Algorithms.h"

namespace eventlog {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Byte i of the text form is byte kGuidOrder[i] in memory.
constexpr uint8_t kGuidOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

struct KnownGuid {
  const char *text;
  const char *name;
};

// Vendors of the variables firmware measures, signature types, tables
// handed to the OS, and the partition types boot disks carry.
constexpr KnownGuid kKnownGuids[] = {
    {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "EFI_GLOBAL_VARIABLE"},
    {"D719B2CB-3D3A-4596-A3BC-DAD00E67656F", "EFI_IMAGE_SECURITY_DATABASE_GUID"},
    {"605DAB50-E046-4300-ABB6-3DD810DD8B23", "SHIM_LOCK_GUID"},
    {"77FA9ABD-0359-4D32-BD60-28F4E78F784B", "Microsoft"},
    {"414E6BDD-E47B-47CC-B244-BB61020CF516", "EFI_HARDWARE_ERROR_VARIABLE"},
    {"C1C41626-504C-4092-ACA9-41F936934328", "EFI_CERT_SHA256_GUID"},
    {"3C5766E8-269C-4E34-AA14-ED776E85B3B6", "EFI_CERT_RSA2048_GUID"},
    {"E2B36190-879B-4A3D-AD8D-F2E7BBA32784", "EFI_CERT_RSA2048_SHA256_GUID"},
    {"826CA512-CF10-4AC9-B187-BE01496631BD", "EFI_CERT_SHA1_GUID"},
    {"67F8444F-8743-48F1-A328-1EAAB8736080", "EFI_CERT_RSA2048_SHA1_GUID"},
    {"A5C059A1-94E4-4AA7-87B5-AB155C2BF072", "EFI_CERT_X509_GUID"},
    {"0B6E5233-A65C-44C9-9407-D9AB83BFC8BD", "EFI_CERT_SHA224_GUID"},
    {"FF3E5307-9FD0-48C9-85F1-8AD56C701E01", "EFI_CERT_SHA384_GUID"},
    {"093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A", "EFI_CERT_SHA512_GUID"},
    {"3BD2A492-96C0-4079-B420-FCF98EF103ED", "EFI_CERT_X509_SHA256_GUID"},
    {"7076876E-80C2-4EE6-AAD2-28B349A6865B", "EFI_CERT_X509_SHA384_GUID"},
    {"446DBF63-2502-4CDA-BCFA-2465D2B0FE9D", "EFI_CERT_X509_SHA512_GUID"},
    {"4AAFD29D-68DF-49EE-8AA9-347D375665A7", "EFI_CERT_TYPE_PKCS7_GUID"},
    {"8868E871-E4F1-11D3-BC22-0080C73C8881", "EFI_ACPI_20_TABLE_GUID"},
    {"EB9D2D30-2D88-11D3-9A16-0090273FC14D", "ACPI_TABLE_GUID"},
    {"EB9D2D31-2D88-11D3-9A16-0090273FC14D", "SMBIOS_TABLE_GUID"},
    {"F2FD1544-9794-4A2C-992E-E5BBCF20E394", "SMBIOS3_TABLE_GUID"},
    {"EB9D2D2F-2D88-11D3-9A16-0090273FC14D", "MPS_TABLE_GUID"},
    {"7739F24C-93D7-11D4-9A3A-0090273FC14D", "EFI_HOB_LIST_GUID"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System Partition"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data partition"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata partition"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data partition"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem data"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux /home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux /srv"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root"},
};

// Accepts both letter cases, so GUID text matches whatever its case; -1 lets the caller test for a
// bad digit by sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The memory form of a GUID's text; false for text of another form.
bool ParseGuid(std::string_view text, uint8_t *guid) {
  // The fixed length is what keeps every index below in range: 32 digits and 4 dashes are exactly
  // 36 characters.
  if (text.size() != kGuidTextSize) return false;
  size_t at = 0;
  for (unsigned i = 0; i < 16; i++) {
    // Positions in the text, not byte numbers: groups of 8, 4, 4, 4 and 12 digits put the dashes
    // at 8, 13, 18 and 23.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return false;
      at++;
    }
    const int high = HexValue(text[at]), low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // Text starting "8BE4DF61" is stored as 61 DF E4 8B, since its first byte goes to index 3. A
    // bad digit further on leaves the earlier bytes written, so the output counts only when the
    // result is true.
    guid[kGuidOrder[i]] = (uint8_t)(high << 4 | low);
    at += 2;
  }
  return true;
}

struct ParsedGuid {
  uint8_t bytes[16];
  const char *name;
};

const std::vector<ParsedGuid> &KnownGuids() {
  // Built on the first call and shared afterwards; C++ makes this initialization happen once even
  // when threads race to it.
  static const std::vector<ParsedGuid> known = [] {
    std::vector<ParsedGuid> parsed;
    for (const KnownGuid &entry : kKnownGuids) {
      ParsedGuid guid{};
      // The result is not looked at, so a new table entry must be in the 36-character form with
      // its dashes.
      ParseGuid(entry.text, guid.bytes);
      guid.name = entry.name;
      parsed.push_back(guid);
    }
    return parsed;
  }();
  return known;
}

}  // namespace

// The view points into the caller's array and is valid only as long as that array is.
std::string_view GuidText(const uint8_t *guid, char (&text)[kGuidTextSize]) {
  size_t at = 0;
  for (unsigned i = 0; i < 16; i++) {
    // Here i counts bytes, so a dash comes before bytes 4, 6, 8 and 10; with 32 digits that fills
    // the array exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    const uint8_t byte = guid[kGuidOrder[i]];
    text[at++] = kHexDigits[byte >> 4];
    text[at++] = kHexDigits[byte & 0xF];
  }
  return {text, kGuidTextSize};
}

void AppendGuid(std::string &out, const uint8_t *guid) {
  char text[kGuidTextSize];
  out.append(GuidText(guid, text));
}

// A linear search, first match wins. The name is a string literal, so the pointer stays valid and
// is not to be freed.
const char *GuidName(const uint8_t *guid) {
  for (const ParsedGuid &known : KnownGuids()) {
    if (std::memcmp(known.bytes, guid, kGuidSize) == 0) return known.name;
  }
  return nullptr;
}

bool GuidIs(const uint8_t *guid, std::string_view text) {
  uint8_t parsed[16];
  // The parse must come first: the array is uninitialized until it succeeds, and text that does
  // not parse matches no GUID.
  return ParseGuid(text, parsed) && std::memcmp(parsed, guid, kGuidSize) == 0;
}

// The index must be below text.size(), as the lead byte is read unchecked. ASCII control
// characters and NUL count as sequences of length 1, so callers filter them.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return (uint8_t)text[at]; };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes; all
  // of these end in the 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with a smaller second byte would encode a value below U+10000, which fits in three bytes.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that no byte past the end is read: E2 82 AC gives 3, but E2 82 at
  // the end of the text gives 0.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; k++) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Does not reject surrogates or values past U+10FFFF; the caller replaces those beforehand. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out.push_back((char)code);
  } else if (code < 0x800) {
    out.push_back((char)(0xC0 | code >> 6));
    out.push_back((char)(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back((char)(0xE0 | code >> 12));
    out.push_back((char)(0x80 | (code >> 6 & 0x3F)));
    out.push_back((char)(0x80 | (code & 0x3F)));
  } else {
    out.push_back((char)(0xF0 | code >> 18));
    out.push_back((char)(0x80 | (code >> 12 & 0x3F)));
    out.push_back((char)(0x80 | (code >> 6 & 0x3F)));
    out.push_back((char)(0x80 | (code & 0x3F)));
  }
}

namespace {}  // namespace

size_t AppendUcs2(std::string &out, const uint8_t *data, size_t units) {
  for (size_t i = 0; i < units; i++) {
    const uint32_t unit = Le16(data + 2 * i);
    // The NUL is counted but not appended, so a caller can step over it.
    if (unit == 0) return i + 1;
    // The bound on i + 1 keeps a high surrogate in the last unit from reading past the data; it
    // falls through to U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const uint32_t next = Le16(data + 2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i++;
        continue;
      }
    }
    // When a high surrogate has no low one after it, only that unit is replaced; the next is then
    // read on its own.
    AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return units;
}

uint32_t Utf8CodePoint(std::string_view text, size_t i, size_t length) {
  const uint8_t lead = (uint8_t)text[i];
  if (length <= 1) return lead;
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; k++) code = code << 6 | ((uint8_t)text[i + k] & 0x3F);
  return code;
}

bool IsUnsafeCodePoint(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code < 0xA0) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

void AppendPrintable(std::string &out, std::string_view text, bool quoted) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = (uint8_t)text[i];
    const size_t length = Utf8SequenceLength(text, i);
    // C1 controls are U+0080-U+009F: C2 80 to C2 9F.
    const bool c1 = length == 2 && c == 0xC2 && (uint8_t)text[i + 1] < 0xA0;
    if (length == 3 && IsUnsafeCodePoint(Utf8CodePoint(text, i, length))) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", Utf8CodePoint(text, i, length));
      out += escape;
      i += length;
      continue;
    }
    if (length > 1 && !c1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const size_t take = c1 ? 2 : 1;
    for (size_t k = 0; k < take; k++) {
      const uint8_t b = (uint8_t)text[i + k];
      if (quoted && b == '"') {
        out += "\\\"";
      } else if (b >= 0x20 && b < 0x7F) {
        out.push_back((char)b);
      } else {
        out += "\\x";
        AppendHex(out, &b, 1);
      }
    }
    i += take;
  }
}

std::string Quoted(std::string_view text) {
  size_t cut = text.size();
  if (cut > kMostQuoted) {
    cut = kMostQuoted;
    // Back to the start of a character (a continuation byte is 10xxxxxx).
    while (cut > 0 && ((uint8_t)text[cut] & 0xC0) == 0x80) cut--;
  }
  std::string out = "\"";
  AppendPrintable(out, text.substr(0, cut), true);
  out += "\"";
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool IsText(const uint8_t *data, size_t size, size_t *length) {
  // Trailing NULs are padding: "Hi" and two NULs give a length of 2. A NUL before other text fails
  // the control character test below.
  size_t end = size;
  while (end > 0 && data[end - 1] == 0) end--;
  // Empty or all-NUL input is not text; on any false return the caller's length is left untouched.
  if (end == 0) return false;
  const std::string_view text((const char *)data, end);
  for (size_t i = 0; i < end;) {
    const uint8_t c = data[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7F) return false;
    const size_t sequence = Utf8SequenceLength(text, i);
    if (sequence == 0) return false;
    i += sequence;
  }
  *length = end;
  return true;
}

bool IsUcs2Text(const uint8_t *data, size_t size, size_t *units) {
  // An odd size cannot be whole 16-bit units.
  if (size < 2 || size % 2 != 0) return false;
  size_t end = size / 2;
  while (end > 0 && Le16(data + 2 * (end - 1)) == 0) end--;
  if (end == 0) return false;
  for (size_t i = 0; i < end; i++) {
    const uint16_t unit = Le16(data + 2 * i);
    // Stricter than IsText: tab, CR, LF and everything beyond ASCII are refused, as is a NUL
    // inside the string. The bytes 41 00 00 00 pass with a length of 1 unit.
    if (unit < 0x20 || unit >= 0x7F) return false;
  }
  *units = end;
  return true;
}

bool IsUtf16Text(const uint8_t *data, size_t size, size_t *units) {
  if (size % 2 != 0 && data[size - 1] != 0) return false;
  size_t end = size / 2;
  while (end > 0 && Le16(data + 2 * (end - 1)) == 0) end--;
  if (end == 0) return false;
  size_t characters = 0, ascii = 0;
  for (size_t i = 0; i < end; i++, characters++) {
    const uint32_t code = Le16(data + 2 * i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < end) {
      // A pair: a character past U+FFFF, no control and no ASCII.
      const uint32_t low = Le16(data + 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i++;
      continue;
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    // Controls mark binary data; bidirectional controls are text, escaped
    // when printed.
    const bool control = (code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
                         (code >= 0x7F && code < 0xA0);
    if (control || code == 0xFFFE || code == 0xFFFF) return false;
    if (code < 0x80) ascii++;
  }
  if (2 * ascii < characters) return false;
  *units = end;
  return true;
}

}  // namespace eventlog
