#include "tools/fv/Lzma.h"

#include <lzma.h>

namespace ferncliff::fv {
namespace {

constexpr size_t kHeaderSize = 13;
constexpr uint8_t kProperties = 0x5D;
constexpr uint32_t kDictionary = 16u << 20;
// Anything larger is no firmware volume this tool edits.
constexpr uint64_t kLargestOutput = 256u << 20;

struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

Bytes Run(Stream &stream, const uint8_t *data, size_t size, size_t expected, const char *what) {
  Bytes out(expected);
  stream.s.next_in = data;
  stream.s.avail_in = size;
  stream.s.next_out = out.data();
  stream.s.avail_out = out.size();
  for (;;) {
    lzma_ret ret = lzma_code(&stream.s, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK && stream.s.avail_out == 0) {
      size_t used = out.size();
      out.resize(used * 2);
      stream.s.next_out = out.data() + used;
      stream.s.avail_out = out.size() - used;
      continue;
    }
    if (ret != LZMA_OK)
      throw Refused(std::string(what) + " failed (liblzma " + std::to_string((int)ret) + ")");
  }
  out.resize(out.size() - stream.s.avail_out);
  return out;
}

}  // namespace

Bytes LzmaDecompress(const uint8_t *data, size_t size) {
  if (size < kHeaderSize) throw Refused("LZMA data shorter than its header");
  uint8_t properties = data[0];
  uint64_t output = Read64(data + 5);
  if (properties >= 9 * 5 * 5) throw Refused("LZMA properties byte out of range");
  if (output == UINT64_MAX) throw Refused("LZMA data without its uncompressed size");
  if (output > kLargestOutput) throw Refused("LZMA data of " + std::to_string(output) + " bytes");
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6)) throw Refused("liblzma has no preset 6");
  options.dict_size = Read32(data + 1) < 4096 ? 4096 : Read32(data + 1);
  options.lc = properties % 9;
  options.lp = properties / 9 % 5;
  options.pb = properties / 45;
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(options, output);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream stream;
  if (lzma_raw_decoder(&stream.s, filters) != LZMA_OK) throw Refused("liblzma refused the header");
  Bytes out = Run(stream, data + kHeaderSize, size - kHeaderSize, (size_t)output, "LZMA decoding");
  if (out.size() != output) {
    throw Refused("LZMA data decodes to " + std::to_string(out.size()) +
                  " bytes, its header says " + std::to_string(output));
  }
  return out;
}

Bytes LzmaCompress(const Bytes &data) {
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
  Bytes out(kHeaderSize);
  out[0] = kProperties;
  Write32(out.data() + 1, kDictionary);
  Write64(out.data() + 5, data.size());
  Bytes body = Run(stream, data.data(), data.size(), data.size() / 2 + 4096, "LZMA encoding");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ferncliff::fv
