// Hostile event logs: the decoders must stop cleanly, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "sim/EventLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::CryptoAgileLog log = sim::DecodeCryptoAgileLog(data, size);
  sim::Replay(log);
  sim::Sha1Log sha1 = sim::DecodeSha1Log(data, size);
  sim::ReplaySha1(sha1);
  return 0;
}
