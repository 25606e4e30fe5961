// Little-endian record writer of the tests' own, so that foreign records
// do not come from the encoders under test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace test {

struct ByteWriter {
  std::vector<uint8_t> bytes;
  ByteWriter &U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ByteWriter &U16(uint16_t v) { return U8((uint8_t)v).U8((uint8_t)(v >> 8)); }
  ByteWriter &U32(uint32_t v) { return U16((uint16_t)v).U16((uint16_t)(v >> 16)); }
  ByteWriter &U64(uint64_t v) { return U32((uint32_t)v).U32((uint32_t)(v >> 32)); }
  ByteWriter &Raw(const std::vector<uint8_t> &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter &Ascii(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // UCS-2, without a NUL.
  ByteWriter &Ucs2(std::string_view text) {
    for (char c : text) U16((uint8_t)c);
    return *this;
  }
};

}  // namespace test
