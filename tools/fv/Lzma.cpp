/*
 * Converts between plain bytes and a 13-byte header followed by a raw LZMA1 stream. liblzma runs
 * as a raw coder, so the header is read or written here and its properties are passed on as filter
 * options. Both directions set up a Stream, then call lzma_code in a loop that enlarges the output
 * buffer when it is full, and at the end cut the buffer to the bytes produced.
 */
#include "tools/fv/Lzma.h"

#include <lzma.h>

#include <algorithm>

namespace ferncliff::fv {
namespace {

constexpr size_t kHeaderSize = 13;
constexpr uint8_t kProperties = 0x5D;
constexpr uint32_t kDictionary = 16u << 20;
constexpr uint32_t kSmallestDictionary = 4096;
// The input goes to the encoder in pieces of this size, so a stop request
// is seen within a fraction of a second.
constexpr size_t kPiece = 256u << 10;
// The decoder's output grows to the stated size as it is filled, so a
// header that states much more than its stream holds reserves little.
constexpr size_t kFirstOutput = 1u << 20;

// Owns liblzma's coder state, so a throw from either loop still frees it.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

std::string LzmaError(const char *what, lzma_ret ret) {
  return std::string(what) + " failed (liblzma " + std::to_string((int)ret) + ")";
}

}  // namespace

Bytes LzmaDecompress(const uint8_t *data, size_t size) {
  if (size < kHeaderSize) throw Refused("LZMA data shorter than its header");
  uint8_t properties = data[0];
  uint64_t output = Read64(data + 5);
  if (properties >= 9 * 5 * 5) throw Refused("LZMA properties byte out of range");
  if (output == UINT64_MAX) throw Refused("LZMA data without its uncompressed size");
  if (output > kLargestDecodedSize) {
    throw Refused("LZMA data of " + std::to_string(output) + " bytes, more than the " +
                  std::to_string(kLargestDecodedSize) + " this tool decodes");
  }
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6)) throw Refused("liblzma has no preset 6");
  // A stream never refers further back than what it has produced, so a
  // dictionary of the stated size decodes any valid one.
  uint64_t dictionary = std::min<uint64_t>(Read32(data + 1), output);
  // With 16 MiB in the header and 1 MiB of output the dictionary is 1 MiB; 100 bytes of output
  // still get 4096. The cap on `output` keeps the value within 32 bits.
  options.dict_size = (uint32_t)std::max<uint64_t>(dictionary, kSmallestDictionary);
  // The byte packs (pb * 5 + lp) * 9 + lc: 0x5D is 93, so lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb
  // = 93 / 45 = 2.
  options.lc = properties % 9;
  options.lp = properties / 9 % 5;
  options.pb = properties / 45;
  // A stream may close with an end marker although its size is known.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(options, output);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream stream;
  if (lzma_raw_decoder(&stream.s, filters) != LZMA_OK) throw Refused("liblzma refused the header");
  Bytes out(std::min<size_t>((size_t)output, kFirstOutput));
  stream.s.next_in = data + kHeaderSize;
  stream.s.avail_in = size - kHeaderSize;
  stream.s.next_out = out.data();
  stream.s.avail_out = out.size();
  for (;;) {
    lzma_ret ret = lzma_code(&stream.s, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw Refused(LzmaError("LZMA decoding", ret));
    if (stream.s.avail_out == 0) {
      if (out.size() == output) throw Refused("LZMA data decodes past its stated size");
      size_t used = out.size();
      // Doubles up to the stated size: for 5 MiB the buffer goes 1, 2, 4, 5 MiB. resize may move
      // the bytes, so next_out is taken afresh.
      out.resize(std::min<size_t>(used * 2, (size_t)output));
      stream.s.next_out = out.data() + used;
      stream.s.avail_out = out.size() - used;
    }
  }
  out.resize(out.size() - stream.s.avail_out);
  if (out.size() != output) {
    throw Refused("LZMA data decodes to " + std::to_string(out.size()) +
                  " bytes, its header says " + std::to_string(output));
  }
  return out;
}

Bytes LzmaCompress(const Bytes &data, const StopAsked &stop) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6)) throw Refused("liblzma has no preset 6");
  options.dict_size = kDictionary;
  options.lc = kProperties % 9;
  options.lp = kProperties / 9 % 5;
  options.pb = kProperties / 45;
  options.ext_flags = 0;  // no end marker: the header carries the size
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream stream;
  if (lzma_raw_encoder(&stream.s, filters) != LZMA_OK)
    throw Refused("liblzma has no LZMA1 encoder");
  Bytes out(kHeaderSize + data.size() / 2 + 4096);
  out[0] = kProperties;
  Write32(out.data() + 1, kDictionary);
  Write64(out.data() + 5, data.size());
  stream.s.next_out = out.data() + kHeaderSize;
  stream.s.avail_out = out.size() - kHeaderSize;
  size_t fed = 0;
  for (;;) {
    // A new piece is handed over once the last is used up. Empty data skips this, so `stop` is not
    // asked and the first call already finishes the stream.
    if (stream.s.avail_in == 0 && fed < data.size()) {
      if (stop && stop()) throw Stopped();
      size_t piece = std::min(kPiece, data.size() - fed);
      stream.s.next_in = data.data() + fed;
      stream.s.avail_in = piece;
      fed += piece;
    }
    // Once given, LZMA_FINISH must be repeated with no new input; `fed` stays at data.size() after
    // the last piece, so both hold.
    lzma_ret ret = lzma_code(&stream.s, fed == data.size() ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw Refused(LzmaError("LZMA encoding", ret));
    if (stream.s.avail_out == 0) {
      size_t used = out.size();
      out.resize(used * 2);
      stream.s.next_out = out.data() + used;
      stream.s.avail_out = out.size() - used;
    }
  }
  out.resize(out.size() - stream.s.avail_out);
  return out;
}

}  // namespace ferncliff::fv
