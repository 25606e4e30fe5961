// LZMA in the ".lzma alone" layout firmware decompressors read: a 13-byte
// header (properties byte, dictionary size, the real uncompressed size) and
// the range-coded stream with no end marker.
#pragma once

#include "tools/fv/Ffs.h"

namespace ferncliff::fv {

// Throws Refused on a header this code does not read (unknown size,
// properties out of range) or a damaged stream.
Bytes LzmaDecompress(const uint8_t *data, size_t size);

// Properties 0x5D (lc 3, lp 0, pb 2) and a 16 MiB dictionary, as the
// firmware's own build writes them. The same input gives the same bytes.
Bytes LzmaCompress(const Bytes &data);

}  // namespace ferncliff::fv
