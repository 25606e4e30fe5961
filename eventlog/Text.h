// What the readers of event data share: a cursor that checks every read
// against the bytes it has, the text forms of GUIDs and of UCS-2 strings,
// the names of well-known GUIDs, and text from a log made safe to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace eventlog {

inline uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t Le64(const uint8_t *p) { return Le32(p) | (uint64_t)Le32(p + 4) << 32; }

// Reads little-endian values from the front of a byte range. A read past
// the end gives zero (an empty span for bytes) and marks the reader failed,
// so a decoder checks failed() once after a run of reads.
class ByteReader {
 public:
  ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  size_t offset() const { return at_; }
  size_t left() const { return size_ - at_; }
  bool failed() const { return failed_; }
  std::span<const uint8_t> Rest() const { return {data_ + at_, size_ - at_}; }

  uint8_t U8() { return Has(1) ? data_[at_++] : 0; }
  uint16_t U16() { return Has(2) ? Le16(Advance(2)) : 0; }
  uint32_t U32() { return Has(4) ? Le32(Advance(4)) : 0; }
  uint64_t U64() { return Has(8) ? Le64(Advance(8)) : 0; }
  // A UINTN of 4 or 8 bytes.
  uint64_t Uintn(unsigned bytes) { return bytes == 4 ? U32() : U64(); }
  // The next `count` bytes, or an empty span when fewer are left.
  std::span<const uint8_t> Bytes(uint64_t count) {
    if (!Has(count)) return {};
    return {Advance((size_t)count), (size_t)count};
  }

 private:
  bool Has(uint64_t count) {
    if (count <= size_ - at_) return true;
    failed_ = true;
    return false;
  }
  const uint8_t *Advance(size_t count) {
    const uint8_t *p = data_ + at_;
    at_ += count;
    return p;
  }

  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
  bool failed_ = false;
};

inline constexpr size_t kGuidSize = 16;
inline constexpr size_t kGuidTextSize = 36;

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (the first three fields are
// little-endian in memory).
void AppendGuid(std::string &out, const uint8_t *guid);
// The same into text (kGuidTextSize characters, no NUL); returns a view of it.
std::string_view GuidText(const uint8_t *guid, char (&text)[kGuidTextSize]);
// The name of a well-known GUID ("EFI_GLOBAL_VARIABLE", "EFI System
// Partition"), else null.
const char *GuidName(const uint8_t *guid);
// Whether the 16 bytes are the GUID of this text form.
bool GuidIs(const uint8_t *guid, std::string_view text);

// The length of the UTF-8 sequence at text[i], or 0 when none starts there
// (a stray byte, an overlong form, a surrogate, past U+10FFFF).
size_t Utf8SequenceLength(std::string_view text, size_t i);

// A code point (up to U+10FFFF) appended as UTF-8.
void AppendUtf8(std::string &out, uint32_t code);

// UCS-2 (UTF-16LE) code units, up to the first NUL or `units`, appended as
// UTF-8; a unit that is half of no surrogate pair becomes U+FFFD. Returns
// the number of units read, the NUL included when there is one.
size_t AppendUcs2(std::string &out, const uint8_t *data, size_t units);

// The code point of the UTF-8 sequence of `length` bytes at text[i]
// (Utf8SequenceLength's).
uint32_t Utf8CodePoint(std::string_view text, size_t i, size_t length);

// Whether a code point must not reach a terminal or a reader as it is: a
// C0 control, DEL, a C1 control (U+009B starts a terminal command), or a
// bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069), which reorders the text after it.
bool IsUnsafeCodePoint(uint32_t code);

// Text from an input, appended so that it cannot steer a terminal: a
// control character, a C1 control and a byte that is not UTF-8 are written
// as \x1b, a bidirectional control as \u202e, and (when `quoted`) a double
// quote as \"; the rest is kept (a backslash too: paths are full of them).
// Every text either tool prints from its input goes through it.
void AppendPrintable(std::string &out, std::string_view text, bool quoted);

// The most bytes of an input's value a message quotes: more is cut there.
inline constexpr size_t kMostQuoted = 64;
// A value from an input in a message: "text", made printable as above, cut
// after kMostQuoted bytes (at a character's start) with `..." (300000
// bytes)` saying so.
std::string Quoted(std::string_view text);

// Whether the bytes read as text: printable ASCII or UTF-8 (tab, CR and LF
// allowed), at least one character, then nothing but NUL bytes. `length`
// gets the text's length without the NULs.
bool IsText(const uint8_t *data, size_t size, size_t *length);
// Whether the bytes read as a UCS-2 string of printable ASCII characters,
// then nothing but NUL units; `units` gets its length without them.
bool IsUcs2Text(const uint8_t *data, size_t size, size_t *units);
// Whether the bytes read as UTF-16 text, as a boot loader measures a
// command line: characters that are not controls (tab, CR and LF allowed),
// surrogates only in pairs, at least half of them ASCII (so that binary
// data is not read as text of some script), then nothing but NUL units,
// and an odd last byte only when it is 0 (a NUL measured a byte short).
// `units` gets the text's length in units without the NULs.
bool IsUtf16Text(const uint8_t *data, size_t size, size_t *units);

}  // namespace eventlog
