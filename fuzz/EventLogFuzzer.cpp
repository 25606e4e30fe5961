// Hostile event logs: the decoders must stop cleanly, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "eventlog/EventLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  eventlog::CryptoAgileLog log = eventlog::DecodeCryptoAgileLog(data, size);
  eventlog::Replay(log);
  eventlog::Sha1Log sha1 = eventlog::DecodeSha1Log(data, size);
  eventlog::ReplaySha1(sha1);
  return 0;
}
