// Writes the crypto-agile event log the verifier benchmark reads: a
// sha256 + sha384 header event, then EVENTS records of the PMem driver
// (socket, channel and DIMM cycling over a full 4 x 8 x 2 machine, every
// record with its own identity fields and measurement, digests computed).
// The same arguments give the same bytes.
//   build/host/bin/bench_make_log [--events N] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "eventlog/EventLog.h"
#include "eventlog/PmemRecord.h"

namespace {

eventlog::Bytes Record(unsigned n) {
  eventlog::Bytes record(eventlog::kPmemRecordSize, 0);
  auto put = [&record](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) record[offset + i] = (uint8_t)(value >> (8 * i));
  };
  std::memcpy(record.data(), "Tavir ORLAN Sec", 16);
  put(18, eventlog::kPmemRecordSize, 2);
  put(20, 2, 4);  // SHA-384
  put(24, 0x80000000, 4);
  put(28, 20, 4);
  put(32, 1, 1);
  put(33, 4, 1);
  put(34, 20, 2);
  const uint8_t guid[16] = {0x67, 0xDC, 0x9B, 0x42, 0x59, 0x51, 0x16, 0x49,
                            0x93, 0x2A, 0x2E, 0xDE, 0x73, 0x77, 0x1E, 0xDC};
  std::memcpy(record.data() + 36, guid, sizeof(guid));
  put(60, 0x0100000000ull | n, 5);
  put(78, 0x2024C000u + n % 64, 4);
  std::snprintf((char *)record.data() + 82, 30, "PMEM-%08u", n);
  for (size_t i = 0; i < eventlog::kPmemMeasurementSize; i++) {
    record[eventlog::kPmemMeasurementOffset + i] = (uint8_t)(n * 31 + i * 7);
  }
  const unsigned slot = n % 64;
  record[224] = (uint8_t)(slot / 16);
  record[226] = (uint8_t)(slot / 2 % 8);
  record[227] = (uint8_t)(slot % 2);
  return record;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned events = 10000;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      events = (unsigned)std::strtoul(argv[++i], nullptr, 10);
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: bench_make_log [--events N] FILE\n");
    return 2;
  }
  const std::vector<uint16_t> banks = {eventlog::kAlgSha256, eventlog::kAlgSha384};
  eventlog::Bytes log = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor(banks));
  for (unsigned n = 0; n < events; n++) {
    eventlog::Event2 event;
    event.pcr = eventlog::kPmemPcr;
    event.type = eventlog::kEvEfiSpdmFirmwareBlob;
    event.data = Record(n);
    for (uint16_t bank : banks) {
      event.digests.push_back(
          {bank, eventlog::Hash(bank, event.data.data() + eventlog::kPmemMeasurementOffset,
                                eventlog::kPmemMeasurementSize)});
    }
    eventlog::Bytes record = eventlog::EncodeEvent2(event);
    log.insert(log.end(), record.begin(), record.end());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)log.data(), (std::streamsize)log.size());
  out.close();
  if (!out) {
    std::fprintf(stderr, "bench_make_log: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
