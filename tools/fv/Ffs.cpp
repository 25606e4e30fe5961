/*
 * Builds firmware file system records bottom up as byte vectors: little-endian integers, GUIDs,
 * sections round a body, and a file round its sections. The name, version and dependency builders
 * make a body and pass it to Section; FfsFile then joins finished sections behind a header.
 * Malformed GUID text, names outside printable ASCII and oversized sections throw Refused.
 */
#include "tools/fv/Ffs.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace ferncliff::fv {

Guid Guid::Parse(const std::string &text) {
  // Fields 1-3 are stored little-endian, the last 8 bytes in text order.
  static constexpr int kFieldStart[] = {0, 9, 14, 19, 24};
  static constexpr int kFieldBytes[] = {4, 2, 2, 2, 6};
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw Refused("not a GUID: " + text);
  }
  Guid guid;
  int out = 0;
  for (int field = 0; field < 5; field++) {
    uint8_t value[6];
    for (int i = 0; i < kFieldBytes[field]; i++) {
      unsigned byte;
      char digits[3] = {text[kFieldStart[field] + 2 * i], text[kFieldStart[field] + 2 * i + 1], 0};
      // sscanf alone would let through a pair such as " 5" or "+5", since %x skips spaces and
      // takes a sign.
      if (!std::isxdigit((unsigned char)digits[0]) || !std::isxdigit((unsigned char)digits[1]) ||
          std::sscanf(digits, "%2x", &byte) != 1) {
        throw Refused("not a GUID: " + text);
      }
      value[i] = (uint8_t)byte;
    }
    for (int i = 0; i < kFieldBytes[field]; i++) {
      // Fields 0 to 2 are turned round: the text 01020304 is stored as 04 03 02 01, while the last
      // two fields keep their order.
      guid.bytes[out++] = field < 3 ? value[kFieldBytes[field] - 1 - i] : value[i];
    }
  }
  return guid;
}

Guid Guid::At(const uint8_t *p) {
  Guid guid;
  std::memcpy(guid.bytes, p, 16);
  return guid;
}

std::string Guid::Text() const {
  char text[37];
  // Reading the first three fields as little-endian numbers undoes the reversal in Parse; 36
  // characters and the terminator fill the 37 bytes.
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Read32(bytes), Read16(bytes + 4), Read16(bytes + 6), bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool Guid::operator==(const Guid &other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }

uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = (uint8_t)(sum + p[i]);
  return sum;
}

uint16_t Sum16(const uint8_t *p, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum = (uint16_t)(sum + Read16(p + i));
  return sum;
}

uint16_t Read16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Read24(const uint8_t *p) { return p[0] | p[1] << 8 | (uint32_t)p[2] << 16; }
// The upper half is widened first: as a promoted int, a value of 0x8000 or more shifted by 16
// would not fit.
uint32_t Read32(const uint8_t *p) { return Read16(p) | (uint32_t)Read16(p + 2) << 16; }
uint64_t Read64(const uint8_t *p) { return Read32(p) | (uint64_t)Read32(p + 4) << 32; }
void Write16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void Write24(uint8_t *p, uint32_t v) {
  Write16(p, (uint16_t)v);
  p[2] = (uint8_t)(v >> 16);
}
void Write32(uint8_t *p, uint32_t v) {
  Write16(p, (uint16_t)v);
  Write16(p + 2, (uint16_t)(v >> 16));
}
void Write64(uint8_t *p, uint64_t v) {
  Write32(p, (uint32_t)v);
  Write32(p + 4, (uint32_t)(v >> 32));
}

Bytes Section(uint8_t type, const Bytes &body) {
  Bytes section;
  size_t size = 4 + body.size();
  // A 24-bit size of 0xFFFFFF marks the extended header, so the longest short section is 0xFFFFFE
  // bytes. A body of 0xFFFFFB bytes would make exactly 0xFFFFFF, so it gets 8 header bytes and the
  // size 0x1000003.
  if (size < 0xFFFFFF) {
    section.resize(4);
    Write24(section.data(), (uint32_t)size);
  } else {
    size += 4;
    if (size > 0xFFFFFFFFu) throw Refused("a section of " + std::to_string(size) + " bytes");
    section.resize(8);
    Write24(section.data(), 0xFFFFFF);
    Write32(section.data() + 4, (uint32_t)size);
  }
  section[3] = type;
  section.insert(section.end(), body.begin(), body.end());
  return section;
}

namespace {

Bytes Ucs2(const std::string &text) {
  Bytes wide;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) throw Refused("only printable ASCII goes into a name: " + text);
    wide.push_back(c);
    wide.push_back(0);
  }
  wide.push_back(0);
  wide.push_back(0);
  return wide;
}

}  // namespace

Bytes UserInterfaceSection(const std::string &name) {
  return Section(kSectionUserInterface, Ucs2(name));
}

Bytes VersionSection(uint16_t build_number, const std::string &version) {
  Bytes body(2);
  Write16(body.data(), build_number);
  Bytes text = Ucs2(version);
  body.insert(body.end(), text.begin(), text.end());
  return Section(kSectionVersion, body);
}

Bytes DependencyExpression(const std::vector<Guid> &protocols) {
  Bytes expression;
  // Operators follow their operands, so an AND comes after each push but the first: A, B, C give
  // PUSH A, PUSH B, AND, PUSH C, AND, END.
  for (size_t i = 0; i < protocols.size(); i++) {
    expression.push_back(kDepexPush);
    expression.insert(expression.end(), protocols[i].bytes, protocols[i].bytes + 16);
    if (i > 0) expression.push_back(kDepexAnd);
  }
  if (protocols.empty()) expression.push_back(kDepexTrue);
  expression.push_back(kDepexEnd);
  return expression;
}

Bytes DependencySection(const std::vector<Guid> &protocols) {
  return Section(kSectionDxeDepex, DependencyExpression(protocols));
}

Bytes FfsFile(const Guid &name, uint8_t type, const std::vector<Bytes> &sections) {
  Bytes data;
  for (const Bytes &section : sections) {
    // Pads before a section, not after the last: a 5-byte section gets three zeros only if another
    // follows. Both header sizes are multiples of 4, so alignment within `data` holds in the file
    // too.
    data.resize(AlignUp(data.size(), kSectionAlignment), 0);
    data.insert(data.end(), section.begin(), section.end());
  }
  bool large = kFileHeaderSize + data.size() > 0xFFFFFF;
  size_t header_size = large ? kLargeFileHeaderSize : kFileHeaderSize;
  Bytes file(header_size, 0);
  std::memcpy(file.data(), name.bytes, 16);
  file[18] = type;
  file[19] = large ? kFileAttributeLargeFile : 0;
  size_t size = header_size + data.size();
  if (large) {
    Write24(file.data() + 20, 0);
    Write64(file.data() + 24, size);
  } else {
    Write24(file.data() + 20, (uint32_t)size);
  }
  // The header sums to zero with the file checksum and the state taken as 0.
  file[16] = (uint8_t)(0x100 - Sum8(file.data(), header_size));
  // This byte and the state must stay zero until the sum is taken; set earlier, they would change
  // the header checksum.
  file[17] = kFileChecksumNotComputed;
  file[23] = kFileStateValid;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

}  // namespace ferncliff::fv
