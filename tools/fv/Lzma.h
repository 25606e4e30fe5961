// LZMA in the ".lzma alone" layout firmware decompressors read: a 13-byte
// header (properties byte, dictionary size, the real uncompressed size) and
// the range-coded stream with no end marker.
#pragma once

#include "tools/fv/Ffs.h"

namespace ferncliff::fv {

// The most a stream is decoded to: more than any firmware volume this tool
// edits.
inline constexpr uint64_t kLargestDecodedSize = 64u << 20;

// Throws Refused on a header this code does not read (unknown size, more
// than kLargestDecodedSize, properties out of range) or a damaged stream.
// The dictionary is never made larger than the stated size needs, whatever
// the header asks for.
Bytes LzmaDecompress(const uint8_t *data, size_t size);

// Properties 0x5D (lc 3, lp 0, pb 2) and a 16 MiB dictionary, as the
// firmware's own build writes them. The same input gives the same bytes.
// `stop` is asked between pieces of the input; when it says true the call
// throws Stopped.
Bytes LzmaCompress(const Bytes &data, const StopAsked &stop = {});

}  // namespace ferncliff::fv
